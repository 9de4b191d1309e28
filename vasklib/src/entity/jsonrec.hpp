// One reader and one writer for every JSON record of the core.
//
// A record is a plain struct that lists its fields once, in key order:
//
//     struct AppSettings {
//         std::int32_t downlen = 0;
//         std::int32_t upnlen = 0;
//         static constexpr auto json_record() {
//             return jsonrec::record("AppSettings", jsonrec::field<&AppSettings::downlen>("downlen"),
//                                    jsonrec::field<&AppSettings::upnlen>("upnlen"));
//         }
//     };
//
// A std::optional<T> member is an optional key (null when absent); every other
// member is required. Field types: std::string, bool, the fixed-width integers,
// other records, std::optional, std::vector and maps of text keys.
//
// The writer puts every key in declared order, compactly. The reader skips
// unknown keys, refuses duplicate and missing keys, wrong JSON types, numbers
// with a fraction or exponent where integers are due and integers out of
// range, takes a record also as an array of its values in key order, and bounds
// nesting and input size: request bodies and task files come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qentutil/src/io.hpp"

namespace vasklib::entity::jsonrec {

// The failure texts of the reader. The position suffix is appended to each.
namespace texts {
inline constexpr std::string_view INVALID_TYPE = "invalid type: {}, expected {}";
inline constexpr std::string_view INVALID_VALUE = "invalid value: {}, expected {}";
inline constexpr std::string_view INVALID_LENGTH = "invalid length {}, expected {}";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view DUPLICATE_FIELD = "duplicate field `{}`";
inline constexpr std::string_view MISSING_FIELD = "missing field `{}`";
inline constexpr std::string_view AT_POSITION = "{} at line {} column {}";
inline constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";
inline constexpr std::string_view INPUT_TOO_LARGE = "input too large";

// What was found.
inline constexpr std::string_view FOUND_NULL = "null";
inline constexpr std::string_view FOUND_BOOL = "boolean `{}`";
inline constexpr std::string_view FOUND_INTEGER = "integer `{}`";
inline constexpr std::string_view FOUND_FLOAT = "floating point `{}`";
inline constexpr std::string_view FOUND_STRING = "string {}";
inline constexpr std::string_view FOUND_SEQUENCE = "sequence";
inline constexpr std::string_view FOUND_MAP = "map";

// What was expected.
inline constexpr std::string_view EXPECT_STRING = "a string";
inline constexpr std::string_view EXPECT_BOOL = "a boolean";
inline constexpr std::string_view EXPECT_SEQUENCE = "a sequence";
inline constexpr std::string_view EXPECT_MAP = "a map";
inline constexpr std::string_view STRUCT_TYPE = "struct {}";
inline constexpr std::string_view STRUCT_LENGTH = "struct {} with {} elements";
}  // namespace texts

struct ReadLimits {
    std::size_t max_depth = 128;              // nested arrays and objects, skipped values included
    std::size_t max_bytes = 32u * 1024 * 1024;  // whole input
};

// ---- declaring records -------------------------------------------------------

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
    using owner = C;
    using type = T;
};

template <auto M>
struct Field {
    std::string_view key;
};

template <auto M>
constexpr Field<M> field(std::string_view key) {
    return {key};
}

template <class... F>
struct RecordDef {
    std::string_view name;
    std::tuple<F...> fields;
};

template <class... F>
constexpr RecordDef<F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>{fields...}};
}

template <class T>
concept Record = requires { T::json_record(); };

// ---- type-erased description used by the reader and writer ------------------

struct TypeOps;
using OrderedJson = nlohmann::ordered_json;

struct FieldDesc {
    std::string_view key;
    const TypeOps* (*ops)();
    void* (*get)(void*);
    const void* (*cget)(const void*);
    bool required;
};

struct RecordDesc {
    std::string type_text;    // "struct AppInfo"
    std::string length_text;  // "struct AppInfo with 4 elements"
    std::vector<FieldDesc> fields;
};

enum class Kind { Scalar, Optional, Record, Seq, Map };

// How one C++ type is read and written. Null handlers mean the JSON value of
// that kind is of the wrong type.
struct TypeOps {
    Kind kind = Kind::Scalar;
    std::string_view (*expected)() = nullptr;
    bool (*on_bool)(void*, bool) = nullptr;
    bool (*on_int)(void*, std::int64_t) = nullptr;  // false: out of range
    bool (*on_uint)(void*, std::uint64_t) = nullptr;
    void (*on_string)(void*, std::string&&) = nullptr;
    // Optional
    const TypeOps* (*inner)() = nullptr;
    void* (*emplace)(void*) = nullptr;
    void (*reset)(void*) = nullptr;
    // Record
    const RecordDesc& (*record)() = nullptr;
    // Seq / Map
    const TypeOps* (*elem)() = nullptr;
    void* (*push)(void*) = nullptr;
    void* (*slot)(void*, std::string&&) = nullptr;
    // Writer
    void (*write)(const void*, OrderedJson&) = nullptr;
};

template <class T>
const TypeOps* ops_of();

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept TextMap = requires {
    typename T::key_type;
    typename T::mapped_type;
} && std::is_same_v<typename T::key_type, std::string> &&
                  (std::is_same_v<T, std::map<std::string, typename T::mapped_type>> ||
                   std::is_same_v<T, std::unordered_map<std::string, typename T::mapped_type>>);

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else static_assert(sizeof(T) == 0, "unsupported integer type");
}

std::string format_text(std::string_view pattern, std::string_view a);
std::string format_text(std::string_view pattern, std::string_view a, std::string_view b);

template <auto M>
void* get_member(void* obj) {
    using C = typename member_traits<decltype(M)>::owner;
    return &(static_cast<C*>(obj)->*M);
}
template <auto M>
const void* cget_member(const void* obj) {
    using C = typename member_traits<decltype(M)>::owner;
    return &(static_cast<const C*>(obj)->*M);
}

template <class R, auto M>
FieldDesc make_field(const Field<M>& f) {
    using C = typename member_traits<decltype(M)>::owner;
    using T = typename member_traits<decltype(M)>::type;
    static_assert(std::is_base_of_v<C, R> || std::is_same_v<C, R>, "field of another record");
    return FieldDesc{f.key, &ops_of<T>, &get_member<M>, &cget_member<M>, !is_optional<T>::value};
}

template <class R>
const RecordDesc& record_desc() {
    static const RecordDesc desc = [] {
        constexpr auto def = R::json_record();
        RecordDesc d;
        d.type_text = format_text(texts::STRUCT_TYPE, def.name);
        std::apply([&](const auto&... f) { (d.fields.push_back(make_field<R>(f)), ...); }, def.fields);
        d.length_text =
            format_text(texts::STRUCT_LENGTH, def.name, std::to_string(d.fields.size()));
        return d;
    }();
    return desc;
}

template <class R>
std::string_view record_expected() {
    return record_desc<R>().type_text;
}

void write_record(const RecordDesc& desc, const void* obj, OrderedJson& out);

// Stores v when T can hold it; false when it is out of T's range.
template <class T, class V>
bool store_int(void* t, V v) {
    if (!std::in_range<T>(v)) return false;
    *static_cast<T*>(t) = static_cast<T>(v);
    return true;
}

template <class T>
TypeOps make_ops() {
    TypeOps o;
    if constexpr (std::is_same_v<T, std::string>) {
        o.expected = [] { return texts::EXPECT_STRING; };
        o.on_string = [](void* t, std::string&& v) { *static_cast<std::string*>(t) = std::move(v); };
        o.write = [](const void* t, OrderedJson& j) { j = *static_cast<const std::string*>(t); };
    } else if constexpr (std::is_same_v<T, bool>) {
        o.expected = [] { return texts::EXPECT_BOOL; };
        o.on_bool = [](void* t, bool v) {
            *static_cast<bool*>(t) = v;
            return true;
        };
        o.write = [](const void* t, OrderedJson& j) { j = *static_cast<const bool*>(t); };
    } else if constexpr (Integer<T>) {
        o.expected = [] { return int_name<T>(); };
        o.on_int = &store_int<T, std::int64_t>;
        o.on_uint = &store_int<T, std::uint64_t>;
        o.write = [](const void* t, OrderedJson& j) { j = *static_cast<const T*>(t); };
    } else if constexpr (is_optional<T>::value) {
        using V = typename T::value_type;
        o.kind = Kind::Optional;
        o.expected = [] { return ops_of<V>()->expected(); };
        o.inner = &ops_of<V>;
        o.emplace = [](void* t) -> void* { return &static_cast<T*>(t)->emplace(); };
        o.reset = [](void* t) { static_cast<T*>(t)->reset(); };
        o.write = [](const void* t, OrderedJson& j) {
            const auto& v = *static_cast<const T*>(t);
            if (v) {
                ops_of<V>()->write(&*v, j);
            } else {
                j = nullptr;
            }
        };
    } else if constexpr (Record<T>) {
        o.kind = Kind::Record;
        o.expected = &record_expected<T>;
        o.record = &record_desc<T>;
        o.write = [](const void* t, OrderedJson& j) { write_record(record_desc<T>(), t, j); };
    } else if constexpr (is_vector<T>::value) {
        using V = typename T::value_type;
        o.kind = Kind::Seq;
        o.expected = [] { return texts::EXPECT_SEQUENCE; };
        o.elem = &ops_of<V>;
        o.push = [](void* t) -> void* { return &static_cast<T*>(t)->emplace_back(); };
        o.write = [](const void* t, OrderedJson& j) {
            j = OrderedJson::array();
            for (const auto& v : *static_cast<const T*>(t)) {
                OrderedJson e;
                ops_of<V>()->write(&v, e);
                j.push_back(std::move(e));
            }
        };
    } else if constexpr (TextMap<T>) {
        using V = typename T::mapped_type;
        o.kind = Kind::Map;
        o.expected = [] { return texts::EXPECT_MAP; };
        o.elem = &ops_of<V>;
        o.slot = [](void* t, std::string&& key) -> void* {
            auto& v = (*static_cast<T*>(t))[std::move(key)];
            v = V{};  // a repeated key replaces the earlier value
            return &v;
        };
        o.write = [](const void* t, OrderedJson& j) {
            j = OrderedJson::object();
            for (const auto& [k, v] : *static_cast<const T*>(t)) {
                OrderedJson e;
                ops_of<V>()->write(&v, e);
                j[k] = std::move(e);
            }
        };
    } else {
        static_assert(sizeof(T) == 0, "type cannot be a record field");
    }
    return o;
}

qentutil::io::Result<void> read_into(std::string_view input, const TypeOps* ops, void* target,
                                     const ReadLimits& limits);
std::string dump_compact(const OrderedJson& j);

}  // namespace detail

template <class T>
const TypeOps* ops_of() {
    static const TypeOps ops = detail::make_ops<T>();
    return &ops;
}

namespace detail {
template <class T>
constexpr bool serializable() {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || Integer<T> ||
                  Record<T>) {
        return true;
    } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
        return serializable<typename T::value_type>();
    } else if constexpr (TextMap<T>) {
        return serializable<typename T::mapped_type>();
    } else {
        return false;
    }
}
}  // namespace detail

// Anything the reader and writer handle: records, and vectors, maps and
// optionals of them and of the scalar types.
template <class T>
concept Serializable = detail::serializable<T>();

// The JSON value of a record (ordered as declared), for callers that embed a
// record in a larger JSON value.
template <Serializable T>
OrderedJson to_ordered_json(const T& value) {
    OrderedJson j;
    ops_of<T>()->write(&value, j);
    return j;
}

// Compact JSON text. Cannot fail: text that is not UTF-8 is written with
// replacement characters.
template <Serializable T>
std::string serialize(const T& value) {
    return detail::dump_compact(to_ordered_json(value));
}

// The whole input as one value of T (white space around it allowed). A
// failure carries the reader's text with its position; its kind is
// UnexpectedEof when the input ends inside the value, else InvalidData.
template <Serializable T>
qentutil::io::Result<T> deserialize(std::string_view input, const ReadLimits& limits = {}) {
    T value{};
    auto r = detail::read_into(input, ops_of<T>(), &value, limits);
    if (!r) return std::move(r).error();
    return value;
}

// The text in double quotes with the escapes of a debug dump (\", \\, \n,
// \u{1b}); for log lines and failure texts.
std::string debug_quoted(std::string_view s);

}  // namespace vasklib::entity::jsonrec

// `nlohmann::ordered_json j = record;` gives the record's JSON in declared key
// order. Plain nlohmann::json (sorted keys) is refused at compile time, so a
// record is never written in another order by accident.
template <vasklib::entity::jsonrec::Record T>
struct nlohmann::adl_serializer<T, void> {
    template <class J>
        requires std::is_same_v<J, nlohmann::ordered_json>
    static void to_json(J& j, const T& value) {
        j = vasklib::entity::jsonrec::to_ordered_json(value);
    }
};
