#pragma once

// JSON renderings of the RPC messages, used by the HTTP API and the log.

#include <string>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "core/json.h"
#include "kestrel3.pb.h"

namespace k3::rpcjson {

// Any schema message as JSON: field names as keys, nested messages as objects, repeated fields
// as arrays, 64-bit integers as plain numbers; fields at their zero value (and empty repeated
// fields) are left out.
json::Json MessageToJson(const google::protobuf::Message& msg);

// Fills `msg` from a JSON object: keys matched without regard to letter case, unknown keys and
// nulls ignored, a value of the wrong type is an error.
Status JsonToMessage(const json::Json& value, google::protobuf::Message* msg);

// Log form of a transfer answer: all five keys always present.
json::Json TransferResponseJson(const kestrel3::TransferResponse& r);
json::Json TransferStringResponseJson(const kestrel3::TransferStringResponse& r);
// Log form of a text batch: "sessionid", "ip", "metricvalues" (no token).
json::Json TransferStringRequestJson(const kestrel3::TransferStringRequest& r);
// Log form of a liveness answer: "Ip", "Count", "TimeStamp".
json::Json AgentAliveResponseJson(const kestrel3::HeartbeatAliveResponse& r);
// Log form of a keyword answer: "Items" (Id, Name, Content, ShortName) and "SessionId".
json::Json KlogResponseJson(const kestrel3::KernelLogConfResponse& r);

// One-line text form of a message for log lines; a non-empty Token field is masked.
std::string ShortText(const google::protobuf::Message& msg);

}  // namespace k3::rpcjson
