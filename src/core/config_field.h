#pragma once

// The building blocks of the configuration's field tables (config_tables.cc). Each section of
// the file has one table listing its keys; reading a file, writing the record as JSON and
// comparing two records all walk the tables, so a key is named in exactly one place.
//
// An entry is made from a member pointer (Value, Secret, Checked), from a getter and setter of
// the record's guarded fields (Accessor), or from a member holding a nested section or a list of
// them (Section, SectionList, each with the table of the nested type). The kind of value a key
// holds follows from the member's type.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "core/config.h"
#include "core/json.h"

namespace k3::config {

// What a key holds in the file.
enum class FieldKind {
  kText,
  kSecretText,  // a text written as "****" when secrets are masked
  kBool,
  kInt64,
  kInt32,
  kDouble,
  kTextList,
  kUint32List,
  kSection,      // an object read by its own table
  kSectionList,  // a list of objects, each read by the element type's table
};

// One key of the file: its dotted path ("transfer.tls.ca"; a key of the objects of a list as
// "collector.processes[].ProcessName") and what it holds.
struct ConfigKey {
  std::string path;
  FieldKind kind;
};

// Every key the loader reads, sections and lists of sections included, in table order.
std::vector<ConfigKey> ConfigKeys();

// Thread-compatible: callers must synchronize. Keeps the first error met while a file is read;
// the tables skip every later read once one is kept.
class Decoder {
 public:
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Keeps `message` as the error unless one is kept already.
  void Reject(std::string message) {
    if (ok()) error_ = std::move(message);
  }
  // A value of the wrong JSON type at `path`, where a `type` was expected.
  void Fail(const json::Json& value, std::string_view path, std::string_view type) {
    Reject(TypeError(value, path, type));
  }
  // Stores a converted value in `out`, or keeps its error. True when stored.
  template <typename T>
  bool Take(Result<T> converted, T& out) {
    if (!converted.ok()) {
      Reject(converted.error());
      return false;
    }
    out = std::move(converted.value());
    return true;
  }

  static std::string TypeError(const json::Json& value, std::string_view path,
                               std::string_view type);

 private:
  std::string error_;
};

// One key of a section of type S. The record is passed beside the section, because a few of a
// section's keys are held by the record itself under its lock (`transfer.ns` and the like).
template <typename S>
struct Field {
  // Reads the key's value (present and not null) into the section or the record.
  using ReadFn = void (*)(Decoder& decoder, const json::Json& value, const std::string& path,
                          AgentConfig& record, S& section);
  using WriteFn = json::Json (*)(const AgentConfig& record, const S& section, bool mask_secrets);
  using EqualFn = bool (*)(const AgentConfig& a_record, const S& a, const AgentConfig& b_record,
                           const S& b);
  // Appends the keys below a nested section; null for a plain value.
  using NestedKeysFn = void (*)(const std::string& path, std::vector<ConfigKey>& out);

  std::string_view key;  // spelled as written out; read without regard to letter case
  FieldKind kind;
  ReadFn read;
  WriteFn write;
  EqualFn equal;
  NestedKeysFn nested_keys;
};

// The table of a section type.
template <typename S>
struct SectionTable {
  std::string_view type_name;  // named in type errors ("... into transfer of type TransferConfig")
  std::span<const Field<S>> fields;
};

inline std::string KeyPath(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
}

// Reads the keys of `fields` out of `object`: an exact key match wins over one without regard to
// letter case; absent and null keys leave their fields as they are; other keys are ignored.
template <typename S>
void ReadFields(Decoder& d, const json::Json& object, std::string_view prefix,
                AgentConfig& record, S& section, std::span<const Field<S>> fields) {
  for (const Field<S>& f : fields) {
    if (!d.ok()) return;
    const json::Json* v = json::FindKey(object, f.key);
    if (v == nullptr || v->is_null()) continue;
    f.read(d, *v, KeyPath(prefix, f.key), record, section);
  }
}

template <typename S>
json::Json WriteFields(const AgentConfig& record, const S& section,
                       std::span<const Field<S>> fields, bool mask_secrets) {
  json::Json j = json::Json::object();
  for (const Field<S>& f : fields) j[std::string(f.key)] = f.write(record, section, mask_secrets);
  return j;
}

template <typename S>
bool EqualFields(const AgentConfig& a_record, const S& a, const AgentConfig& b_record,
                 const S& b, std::span<const Field<S>> fields) {
  for (const Field<S>& f : fields) {
    if (!f.equal(a_record, a, b_record, b)) return false;
  }
  return true;
}

template <typename S>
void ListKeys(std::string_view prefix, std::span<const Field<S>> fields,
              std::vector<ConfigKey>& out) {
  for (const Field<S>& f : fields) {
    std::string path = KeyPath(prefix, f.key);
    out.push_back({path, f.kind});
    if (f.nested_keys != nullptr) f.nested_keys(path, out);
  }
}

// ---- Value kinds ----

// How a value type is read; every kind is written as its plain JSON value.
template <typename T>
struct Codec;

// A value type read by one of the strict JSON conversions.
template <typename T, FieldKind kFieldKind,
          Result<T> (*kConvert)(const json::Json&, std::string_view)>
struct ConvertedCodec {
  static constexpr FieldKind kKind = kFieldKind;
  static Result<T> Read(const json::Json& v, std::string_view path) { return kConvert(v, path); }
};

template <>
struct Codec<std::string> : ConvertedCodec<std::string, FieldKind::kText, json::AsString> {};
template <>
struct Codec<bool> : ConvertedCodec<bool, FieldKind::kBool, json::AsBool> {};
template <>
struct Codec<int64_t> : ConvertedCodec<int64_t, FieldKind::kInt64, json::AsInt64> {};
template <>
struct Codec<int32_t> : ConvertedCodec<int32_t, FieldKind::kInt32, json::AsInt32> {};
template <>
struct Codec<double> : ConvertedCodec<double, FieldKind::kDouble, json::AsDouble> {};
template <>
struct Codec<std::vector<std::string>>
    : ConvertedCodec<std::vector<std::string>, FieldKind::kTextList, json::AsStringList> {};
template <>
struct Codec<std::vector<uint32_t>> {
  static constexpr FieldKind kKind = FieldKind::kUint32List;
  static Result<std::vector<uint32_t>> Read(const json::Json& v, std::string_view path);
};

// ---- Entry makers ----

template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};

// Whether a text read for a key is acceptable: empty when it is, else the error to report.
using TextCheck = std::string (*)(std::string_view path, const std::string& value);

template <auto Member, bool kSecret = false, TextCheck kCheck = nullptr>
struct MemberField {
  using S = typename MemberOf<decltype(Member)>::Owner;
  using T = typename MemberOf<decltype(Member)>::Type;

  static void Read(Decoder& d, const json::Json& v, const std::string& path, AgentConfig&,
                   S& s) {
    if (!d.Take(Codec<T>::Read(v, path), s.*Member)) return;
    if constexpr (kCheck != nullptr) {
      if (std::string error = kCheck(path, s.*Member); !error.empty()) d.Reject(std::move(error));
    }
  }
  static json::Json Write(const AgentConfig&, const S& s, bool mask_secrets) {
    if constexpr (kSecret) {
      if (mask_secrets && !(s.*Member).empty()) return "****";
    }
    return json::Json(s.*Member);
  }
  static bool Equal(const AgentConfig&, const S& a, const AgentConfig&, const S& b) {
    return a.*Member == b.*Member;
  }
};

// A value held by the section as `Member`.
template <auto Member>
constexpr auto Value(std::string_view key) {
  using F = MemberField<Member>;
  return Field<typename F::S>{key,       Codec<typename F::T>::kKind, &F::Read, &F::Write,
                              &F::Equal, nullptr};
}

// A secret text: written as "****" when secrets are masked and it is not empty.
template <auto Member>
constexpr auto Secret(std::string_view key) {
  using F = MemberField<Member, /*kSecret=*/true>;
  static_assert(std::is_same_v<typename F::T, std::string>);
  return Field<typename F::S>{key, FieldKind::kSecretText, &F::Read, &F::Write, &F::Equal, nullptr};
}

// A text that must also pass `kCheck` for the load to succeed.
template <auto Member, TextCheck kCheck>
constexpr auto Checked(std::string_view key) {
  using F = MemberField<Member, /*kSecret=*/false, kCheck>;
  static_assert(std::is_same_v<typename F::T, std::string>);
  return Field<typename F::S>{key, FieldKind::kText, &F::Read, &F::Write, &F::Equal, nullptr};
}

template <typename S, auto kGet, auto kSet>
struct AccessorField {
  using T = std::remove_cvref_t<decltype((std::declval<const AgentConfig&>().*kGet)())>;

  static void Read(Decoder& d, const json::Json& v, const std::string& path,
                   AgentConfig& record, S&) {
    T value{};
    if (d.Take(Codec<T>::Read(v, path), value)) (record.*kSet)(std::move(value));
  }
  static json::Json Write(const AgentConfig& record, const S&, bool) {
    return json::Json((record.*kGet)());
  }
  static bool Equal(const AgentConfig& a, const S&, const AgentConfig& b, const S&) {
    return (a.*kGet)() == (b.*kGet)();
  }
};

// A key of section S whose value the record holds under its lock, read and written through the
// record's getter and setter.
template <typename S, auto kGet, auto kSet>
constexpr Field<S> Accessor(std::string_view key) {
  using F = AccessorField<S, kGet, kSet>;
  return {key, Codec<typename F::T>::kKind, &F::Read, &F::Write, &F::Equal, nullptr};
}

template <auto Member, const auto& kTable>
struct SectionField {
  using S = typename MemberOf<decltype(Member)>::Owner;

  static void Read(Decoder& d, const json::Json& v, const std::string& path,
                   AgentConfig& record, S& s) {
    if (!v.is_object()) return d.Fail(v, path, kTable.type_name);
    ReadFields(d, v, path, record, s.*Member, kTable.fields);
  }
  static json::Json Write(const AgentConfig& record, const S& s, bool mask_secrets) {
    return WriteFields(record, s.*Member, kTable.fields, mask_secrets);
  }
  static bool Equal(const AgentConfig& a_record, const S& a, const AgentConfig& b_record,
                    const S& b) {
    return EqualFields(a_record, a.*Member, b_record, b.*Member, kTable.fields);
  }
  static void Keys(const std::string& path, std::vector<ConfigKey>& out) {
    ListKeys(path, kTable.fields, out);
  }
};

// A nested section held as `Member`, read by `kTable`. A missing or null section leaves the
// member as it is; a value that is not an object fails the load.
template <auto Member, const auto& kTable>
constexpr auto Section(std::string_view key) {
  using F = SectionField<Member, kTable>;
  return Field<typename F::S>{key,       FieldKind::kSection, &F::Read, &F::Write,
                              &F::Equal, &F::Keys};
}

template <auto Member, const auto& kTable>
struct SectionListField {
  using S = typename MemberOf<decltype(Member)>::Owner;
  using List = typename MemberOf<decltype(Member)>::Type;
  using Element = typename List::value_type;

  static void Read(Decoder& d, const json::Json& v, const std::string& path,
                   AgentConfig& record, S& s) {
    if (!v.is_array()) return d.Fail(v, path, fmt::format("[]{}", kTable.type_name));
    List list;
    for (size_t i = 0; i < v.size() && d.ok(); ++i) {
      const std::string element_path = fmt::format("{}[{}]", path, i);
      if (!v[i].is_object()) return d.Fail(v[i], element_path, kTable.type_name);
      Element e{};
      ReadFields(d, v[i], element_path, record, e, kTable.fields);
      list.push_back(std::move(e));
    }
    if (d.ok()) s.*Member = std::move(list);
  }
  static json::Json Write(const AgentConfig& record, const S& s, bool mask_secrets) {
    json::Json list = json::Json::array();
    for (const Element& e : s.*Member) {
      list.push_back(WriteFields(record, e, kTable.fields, mask_secrets));
    }
    return list;
  }
  static bool Equal(const AgentConfig& a_record, const S& a, const AgentConfig& b_record,
                    const S& b) {
    const List& x = a.*Member;
    const List& y = b.*Member;
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!EqualFields(a_record, x[i], b_record, y[i], kTable.fields)) return false;
    }
    return true;
  }
  static void Keys(const std::string& path, std::vector<ConfigKey>& out) {
    ListKeys(path + "[]", kTable.fields, out);
  }
};

// A list of sections held as `Member` (a vector), each element read by `kTable`. Every element
// must be an object.
template <auto Member, const auto& kTable>
constexpr auto SectionList(std::string_view key) {
  using F = SectionListField<Member, kTable>;
  return Field<typename F::S>{key,       FieldKind::kSectionList, &F::Read, &F::Write,
                              &F::Equal, &F::Keys};
}

}  // namespace k3::config
