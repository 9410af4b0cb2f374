/*
 * Converts protobuf messages to JSON and back by walking their descriptors through reflection, and
 * builds the fixed-key JSON and one-line text forms. MessageToJson and ScalarToJson call each
 * other, as do JsonToMessage and SetScalar, so nested messages are handled by recursion to
 * whatever depth they have. The fixed-key builders use the generated accessors instead, which
 * keeps fields at zero in their output where the reflection walk drops them. Nothing is shared
 * between calls.
 */
#include "core/rpc_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <fmt/format.h>

namespace k3::rpcjson {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// `idx` is read for repeated fields only; for a singular field the caller passes 0 and it is
// ignored.
json::Json ScalarToJson(const Message& m, const Reflection* r, const FieldDescriptor* f, int idx) {
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, idx) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, idx) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, idx) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, idx) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, idx) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, idx) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, idx) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      // An enum is written as its number, not its name, which is the form SetScalar reads back.
      return rep ? r->GetRepeatedEnumValue(m, f, idx) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(m, f, idx) : r->GetString(m, f);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageToJson(rep ? r->GetRepeatedMessage(m, f, idx) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Appends one element when the field is repeated and overwrites the value when it is singular, so
// a caller replacing a repeated field must clear it first. For plain values the conversion comes
// before the write, so a value that fails to convert leaves the field as it was.
Status SetScalar(const json::Json& v, Message* m, const Reflection* r, const FieldDescriptor* f) {
  const std::string& name = f->name();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = json::AsInt32(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddInt32(m, f, *x) : r->SetInt32(m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = json::AsInt64(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddInt64(m, f, *x) : r->SetInt64(m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = json::AsUint32(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddUInt32(m, f, *x) : r->SetUInt32(m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      // A non-negative number may be held as signed or unsigned, so both are accepted. The sign
      // test keeps -1 from wrapping round to 18446744073709551615, and a floating-point value such
      // as 1.0 fails both tests.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return Error{fmt::format("json: cannot unmarshal {} into {} of type uint64", v.dump(),
                                 name)};
      }
      uint64_t x = v.get<uint64_t>();
      rep ? r->AddUInt64(m, f, x) : r->SetUInt64(m, f, x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Both widths are parsed as double; only the store narrows to float, so 0.1 ends up as the
      // nearest float.
      auto x = json::AsDouble(v, name);
      if (!x) return Error{x.error()};
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        rep ? r->AddFloat(m, f, static_cast<float>(*x)) : r->SetFloat(m, f, static_cast<float>(*x));
      } else {
        rep ? r->AddDouble(m, f, *x) : r->SetDouble(m, f, *x);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto x = json::AsBool(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddBool(m, f, *x) : r->SetBool(m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      auto x = json::AsInt32(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddEnumValue(m, f, *x) : r->SetEnumValue(m, f, *x);
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      auto x = json::AsString(v, name);
      if (!x) return Error{x.error()};
      rep ? r->AddString(m, f, std::move(*x)) : r->SetString(m, f, std::move(*x));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // The submessage belongs to `m` and is attached before it is filled, so an error inside it
      // leaves a partly filled one behind. A singular submessage that already exists is merged
      // into: fields its JSON does not mention keep their values.
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return JsonToMessage(v, sub);
    }
  }
  return {};
}

}  // namespace

json::Json MessageToJson(const Message& msg) {
  // Made an object up front so that a message with no field present gives {} rather than null.
  json::Json out = json::Json::object();
  const Reflection* r = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields exactly the fields that are present: non-zero singular fields of proto3
  // and non-empty repeated fields.
  r->ListFields(msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->is_repeated()) {
      json::Json arr = json::Json::array();
      int n = r->FieldSize(msg, f);
      for (int i = 0; i < n; ++i) arr.push_back(ScalarToJson(msg, r, f, i));
      out[f->name()] = std::move(arr);
    } else {
      out[f->name()] = ScalarToJson(msg, r, f, 0);
    }
  }
  return out;
}

// Loops over the message's fields, not the JSON's keys, which is why unknown keys go unnoticed. It
// stops at the first error and does not undo the fields already set, so after a failure `msg` may
// hold a mix of old and new values.
Status JsonToMessage(const json::Json& value, Message* msg) {
  if (!value.is_object()) {
    return Error{fmt::format("json: cannot unmarshal {} into value of type {}",
                             value.type_name(), msg->GetDescriptor()->name())};
  }
  const auto* d = msg->GetDescriptor();
  const Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const json::Json* v = json::FindKey(value, f->name());
    // A missing key and a null both leave the field at its present value; neither clears it.
    if (!v || v->is_null()) continue;
    if (f->is_repeated()) {
      if (!v->is_array()) {
        return Error{fmt::format("json: cannot unmarshal {} into {} of type array",
                                 v->type_name(), f->name())};
      }
      // SetScalar appends, so without this clear a field holding [1, 2] and given [3] would end as
      // [1, 2, 3]. An empty array thus empties the field.
      r->ClearField(msg, f);
      for (const auto& e : *v) {
        // Nulls are skipped only as a field's whole value; a null inside an array reaches
        // SetScalar like other elements.
        if (Status s = SetScalar(e, msg, r, f); !s.ok()) return s;
      }
    } else if (Status s = SetScalar(*v, msg, r, f); !s.ok()) {
      return s;
    }
  }
  return {};
}

namespace {
// A template because the two answer types are unrelated generated classes that merely share
// accessor names; one body keeps their log forms the same.
template <typename R>
json::Json ResponseJson(const R& r) {
  return json::Json{{"Total", r.total()},
                    {"Invalid", r.invalid()},
                    {"Latency", r.latency()},
                    {"Message", r.message()},
                    {"SessionId", r.sessionid()}};
}
}  // namespace

json::Json TransferResponseJson(const kestrel3::TransferResponse& r) { return ResponseJson(r); }
json::Json TransferStringResponseJson(const kestrel3::TransferStringResponse& r) {
  return ResponseJson(r);
}

json::Json TransferStringRequestJson(const kestrel3::TransferStringRequest& r) {
  // An explicit array, so a batch without values shows as [] and not null.
  json::Json values = json::Json::array();
  for (const auto& mv : r.metricvalues()) {
    values.push_back(json::Json{{"metric", mv.metric()},
                                {"endpoint", mv.endpoint()},
                                {"tags", mv.tags()},
                                {"value", mv.value()},
                                {"timestamp", mv.timestamp()}});
  }
  return json::Json{{"sessionid", r.sessionid()}, {"ip", r.ip()}, {"metricvalues", values}};
}

json::Json AgentAliveResponseJson(const kestrel3::HeartbeatAliveResponse& r) {
  return json::Json{{"Ip", r.ip()}, {"Count", r.count()}, {"TimeStamp", r.timestamp()}};
}

json::Json KlogResponseJson(const kestrel3::KernelLogConfResponse& r) {
  // As above, an answer without entries gives "Items": [].
  json::Json items = json::Json::array();
  for (const auto& k : r.klogconfs()) {
    items.push_back(json::Json{
        {"Id", k.id()}, {"Name", k.name()}, {"Content", k.content()}, {"ShortName", k.shortname()}});
  }
  return json::Json{{"Items", items}, {"SessionId", r.sessionid()}};
}

// `msg` is the caller's and const, so masking works on a copy, made only when there is a token to
// hide. `shown` points to either `msg` or the copy, which must therefore live until the printing
// is done.
std::string ShortText(const Message& msg) {
  std::unique_ptr<Message> copy;
  const Message* shown = &msg;
  const FieldDescriptor* token = msg.GetDescriptor()->FindFieldByName("Token");
  // The type and repeated checks must precede GetString, which aborts the process when used on a
  // field of another kind. An empty token is left alone, so the log still tells it from one that
  // was set.
  if (token && token->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !token->is_repeated() &&
      !msg.GetReflection()->GetString(msg, token).empty()) {
    copy.reset(msg.New());
    copy->CopyFrom(msg);
    copy->GetReflection()->SetString(copy.get(), token, "****");
    shown = copy.get();
  }
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  // In this mode each field is followed by a space instead of a line break; the loop below strips
  // the last one.
  printer.SetSingleLineMode(true);
  printer.PrintToString(*shown, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace k3::rpcjson
