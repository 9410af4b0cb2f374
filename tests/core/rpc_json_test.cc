/*
 * Pins down the protobuf wire bytes of several messages and their JSON renderings. Messages are
 * filled through setters, then either serialized and parsed back or turned into a JSON value and
 * written as text, so exact strings can be compared. Two kinds of JSON are told apart: the general
 * form drops zero values, while the log forms keep their keys even when empty. The reverse path,
 * from JSON text to a message, is tested for both accepted and rejected input.
 */
#include "core/rpc_json.h"

#include <gtest/gtest.h>

#include "name_node.pb.h"

namespace k3::rpcjson {
namespace {

TEST(NameNodeContentTest, EncodesTheThirteenByteExampleAndRequiresIpAndPort) {
  nameservice::NameNodeContent n;
  n.set_ip("10.0.0.5");
  n.set_port(8080);
  std::string bytes = n.SerializeAsString();
  // 0x0A is field 1 with a length, here 8 bytes of ip. 0x50 is field 10 as a varint: 0x90 0x3F
  // gives 16 + 63 * 128 = 8080.
  const unsigned char want[] = {0x0A, 0x08, 0x31, 0x30, 0x2E, 0x30, 0x2E,
                                0x30, 0x2E, 0x35, 0x50, 0x90, 0x3F};
  ASSERT_EQ(bytes, std::string(reinterpret_cast<const char*>(want), sizeof want));

  nameservice::NameNodeContent back;
  ASSERT_TRUE(back.ParsePartialFromString(bytes) && back.IsInitialized());
  EXPECT_EQ(back.ip(), "10.0.0.5");
  EXPECT_EQ(back.port(), 8080u);

  nameservice::NameNodeContent no_port;
  no_port.set_ip("10.0.0.5");
  nameservice::NameNodeContent parsed;
  // The partial calls skip the required-field check, so parsing succeeds and the absent port shows
  // only in IsInitialized().
  EXPECT_TRUE(parsed.ParsePartialFromString(no_port.SerializePartialAsString()));
  EXPECT_FALSE(parsed.IsInitialized());
}

TEST(WireTest, ZeroFieldsAreNotEncodedAndRoundTrip) {
  kestrel3::TransferRequest_MetricValue mv;
  mv.set_metric("m");
  mv.set_timestamp(5);
  std::string bytes = mv.SerializeAsString();
  // Only field 4 (metric) and field 8 (timestamp): 0x22 0x01 'm' 0x40 0x05.
  EXPECT_EQ(bytes, std::string("\x22\x01m\x40\x05", 5));
  kestrel3::TransferRequest_MetricValue back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Fields absent from the bytes read back as zero or empty, so a reader cannot tell them from
  // fields set to those values.
  EXPECT_EQ(back.value(), 0);
  EXPECT_EQ(back.tags(), "");
  EXPECT_EQ(back.metrictype(), "");

  kestrel3::MonitorItemsResponse r;
  r.add_monitorports(22);
  r.add_monitorports(80);
  // One packed field 3: tag 0x1A, length 2, varints 22 and 80.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x1a\x02\x16\x50", 4));
}

TEST(RenderingTest, MessageJsonLeavesOutZeroValues) {
  kestrel3::TransferRequest req;
  req.set_sessionid("s");
  auto* mv = req.add_metricvalues();
  mv->set_metric("sys.host.cpu.idle");
  mv->set_value(1.5);
  mv->set_timestamp(1700000000);
  // Keys come out in alphabetical order, not in the order of the setters: SessionId was set first
  // but is written last.
  EXPECT_EQ(json::Write(MessageToJson(req)),
            R"({"MetricValues":[{"Metric":"sys.host.cpu.idle","Timestamp":1700000000,"Value":1.5}],"SessionId":"s"})");

  kestrel3::TransferResponse resp;
  resp.set_total(3);
  EXPECT_EQ(json::Write(MessageToJson(resp)), R"({"Total":3})");
  // The log form always has every key.
  EXPECT_EQ(json::Write(TransferResponseJson(resp)),
            R"({"Invalid":0,"Latency":0,"Message":"","SessionId":"","Total":3})");
}

TEST(RenderingTest, JsonInputMatchesKeysWithoutCase) {
  // Unknown keys, nested or not, are passed over, and a null for a string field is no error.
  auto v = json::Parse(R"({"metricvalues":[{"metric":"a","VALUE":2.5,"timestamp":7,"x":1}],
                           "IP":"127.0.0.1","unknown":{"deep":true},"token":null})");
  ASSERT_TRUE(v.ok());
  kestrel3::TransferRequest req;
  ASSERT_TRUE(JsonToMessage(*v, &req).ok());
  EXPECT_EQ(req.ip(), "127.0.0.1");
  ASSERT_EQ(req.metricvalues_size(), 1);
  EXPECT_EQ(req.metricvalues(0).metric(), "a");
  EXPECT_EQ(req.metricvalues(0).value(), 2.5);
  EXPECT_EQ(req.metricvalues(0).timestamp(), 7);

  // In turn: a number for a string, an object for a list, a fraction for an integer, a list at the
  // top level, and a string for a number.
  const char* bad[] = {R"({"Ip":5})", R"({"MetricValues":{}})",
                       R"({"MetricValues":[{"Timestamp":1.5}]})", R"([1])",
                       R"({"MetricValues":[{"Value":"1"}]})"};
  for (const char* b : bad) {
    kestrel3::TransferRequest r;
    // The parse result is dereferenced unchecked, so each entry must be valid JSON that is wrong
    // only in its types.
    EXPECT_FALSE(JsonToMessage(*json::Parse(b), &r).ok()) << b;
  }
}

TEST(RenderingTest, LogForms) {
  kestrel3::TransferStringRequest sreq;
  sreq.set_sessionid("id");
  sreq.set_ip("10.0.0.1");
  sreq.set_token("secret");
  auto* smv = sreq.add_metricvalues();
  smv->set_metric("m");
  smv->set_value("up");
  smv->set_timestamp(9);
  EXPECT_EQ(json::Write(TransferStringRequestJson(sreq)),
            R"({"ip":"10.0.0.1","metricvalues":[{"endpoint":"","metric":"m","tags":"","timestamp":9,"value":"up"}],"sessionid":"id"})");

  kestrel3::HeartbeatAliveResponse alive;
  alive.set_ip("1.2.3.4");
  EXPECT_EQ(json::Write(AgentAliveResponseJson(alive)), R"({"Count":0,"Ip":"1.2.3.4","TimeStamp":0})");

  kestrel3::KernelLogConfResponse klog;
  auto* k = klog.add_klogconfs();
  k->set_id(1);
  k->set_name("oom");
  k->set_content("Out of memory");
  // Set to a nonzero value, yet absent from the expected text: this log form leaves the modify
  // time out.
  k->set_modifytime(99);
  k->set_shortname("o");
  EXPECT_EQ(json::Write(KlogResponseJson(klog)),
            R"({"Items":[{"Content":"Out of memory","Id":1,"Name":"oom","ShortName":"o"}],"SessionId":""})");

  std::string text = ShortText(sreq);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The token must be masked rather than dropped, so the mask itself is looked for too.
  EXPECT_NE(text.find("****"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace k3::rpcjson
