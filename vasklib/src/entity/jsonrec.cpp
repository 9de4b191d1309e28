/*
 * Writes described C++ objects as JSON and fills them from JSON text without building a tree on
 * the way in. Writing walks a RecordDesc and lets the ops of each field produce one value. Reading
 * goes through read_into, whose Reader receives the events of nlohmann's SAX parser: value asks
 * next_slot where the next value belongs, and a stack of frames remembers the open objects and
 * arrays. Values under unknown keys are passed over by counting depth alone. The first failure
 * ends the parse and is kept with its line and column.
 */
#include "vasklib/src/entity/jsonrec.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::entity::jsonrec {
namespace detail {

using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

// The pattern is checked only at run time: one that does not fit its arguments throws
// fmt::format_error instead of failing to compile.
std::string format_text(std::string_view pattern, std::string_view a) {
    return fmt::format(fmt::runtime(pattern), a);
}

std::string format_text(std::string_view pattern, std::string_view a, std::string_view b) {
    return fmt::format(fmt::runtime(pattern), a, b);
}

// Whatever out held is replaced. obj is untyped, so it must point to an object of exactly the type
// that desc describes; the keys come out in the order of desc.fields.
void write_record(const RecordDesc& desc, const void* obj, OrderedJson& out) {
    out = OrderedJson::object();
    for (const auto& f : desc.fields) {
        OrderedJson v;
        f.ops()->write(f.cget(obj), v);
        out[std::string(f.key)] = std::move(v);
    }
}

// The -1 keeps everything on one line. With the replace handler a broken UTF-8 byte becomes
// U+FFFD, where the default handler would throw.
std::string dump_compact(const OrderedJson& j) {
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// The text in double quotes with the escapes of a debug dump.
std::string debug_quoted_impl(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    // Taken as unsigned, so bytes from 0x80 up do not turn negative and pass for control
    // characters; they are copied as they are, which keeps UTF-8 sequences whole.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// Hands the input to the JSON lexer and remembers the last byte it took, so
// record-level failures can name where reading stopped.
struct TrackIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at the Reader's last_, so all the copies the parser makes of this iterator report to
    // the same place.
    const char** last = nullptr;

    // Reading a byte is what records it; moving the iterator does not. last_ therefore names a
    // byte the lexer has really taken.
    reference operator*() const {
        *last = p;
        return *p;
    }
    TrackIter& operator++() {
        ++p;
        return *this;
    }
    TrackIter operator++(int) {
        TrackIter t = *this;
        ++p;
        return t;
    }
    bool operator==(const TrackIter& o) const { return p == o.p; }
};

// The four characters that JSON allows as white space, independent of the locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Tells whether a byte could belong to a number, which stop_position uses to spot a look-ahead
// byte.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Shortest text that reads back as the same double, always with a fraction
// or an exponent.
std::string float_text(double v) {
    // Ample room: the shortest form of a double takes at most 24 characters.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "NaN";
    std::string s(buf, end);
    auto e = s.find('e');
    if (e == std::string::npos) {
        // 1.0 comes out of to_chars as "1"; the added ".0" keeps it from looking like an integer
        // in the message.
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // Rewrites the exponent without plus sign or leading zeros: "1e+30" becomes "1e30" and "1e-07"
    // becomes "1e-7".
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    // The minimum keeps the last digit, so an exponent of "00" shrinks to "0" and not to nothing.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
}

class Reader {
public:
    // Keeps only a view of the input and a raw pointer to the target, so both must outlive the
    // Reader. Its state is not reset, so one Reader serves one run.
    Reader(std::string_view in, const TypeOps* ops, void* target, const ReadLimits& limits)
        : in_(in), root_{ops, target}, limits_(limits) {}

    Result<void> run() {
        // Checked before the first byte is read, so nothing has been stored in the target yet.
        if (in_.size() > limits_.max_bytes) {
            fail_at(std::string(texts::INPUT_TOO_LARGE), 0);
            return *err_;
        }
        TrackIter first{in_.data(), &last_};
        TrackIter end{in_.data() + in_.size(), &last_};
        bool ok = false;
        try {
            // Strict mode is off, so the parser stops after the first complete value and what
            // follows is looked at below.
            ok = nlohmann::json::sax_parse(first, end, this, nlohmann::json::input_format_t::json,
                                           /*strict=*/false, /*ignore_comments=*/false);
        } catch (const std::bad_alloc&) {
            // Caught ahead of std::exception, its base class, so that running out of memory keeps
            // its own error kind.
            return IoError{ErrorKind::OutOfMemory, "out of memory"};
        } catch (const std::exception& e) {
            return IoError{ErrorKind::InvalidData, e.what()};
        }
        if (!ok) {
            if (err_) return *err_;
            return IoError{ErrorKind::InvalidData, "json read failed"};
        }
        // For the text "{} x" two bytes are consumed, the blank is skipped and the failure names
        // column 4.
        std::size_t i = consumed();
        while (i < in_.size() && is_ws(in_[i])) ++i;
        if (i < in_.size()) {
            fail_at(std::string(texts::TRAILING_CHARACTERS), i + 1);
            return *err_;
        }
        return {};
    }

    // ---- SAX events ----
    bool null() {
        in_number_ = false;
        return value(Event::Null);
    }
    bool boolean(bool v) {
        in_number_ = false;
        b_ = v;
        return value(Event::Bool);
    }
    // The parser sends negative whole numbers here and the others to number_unsigned, so a signed
    // field must accept both events.
    bool number_integer(std::int64_t v) {
        in_number_ = true;
        i_ = v;
        return value(Event::Int);
    }
    bool number_unsigned(std::uint64_t v) {
        in_number_ = true;
        u_ = v;
        return value(Event::Uint);
    }
    // The value is kept only for the error text, as value refuses floats for every field type.
    bool number_float(double v, const std::string&) {
        in_number_ = true;
        f_ = v;
        return value(Event::Float);
    }
    bool string(std::string& v) {
        in_number_ = false;
        // Borrowed from the parser and good only during this event.
        s_ = &v;
        return value(Event::String);
    }
    // The SAX interface demands this callback; JSON text has no binary values.
    bool binary(nlohmann::json::binary_t&) { return fail("binary values are not supported"); }
    bool start_object(std::size_t) {
        in_number_ = false;
        return value(Event::Object);
    }
    bool start_array(std::size_t) {
        in_number_ = false;
        return value(Event::Array);
    }
    // Only notes where the coming value goes; the value arrives as its own event and next_slot
    // picks the note up.
    bool key(std::string& k) {
        in_number_ = false;
        // Keys inside a skipped value belong to no frame; matching them against the innermost
        // frame would disturb its record.
        if (skip_depth_ > 0) return true;
        Frame& f = frames_.back();
        if (f.kind == FrameKind::Map) {
            f.key = std::move(k);
            return true;
        }
        // Record in object form.
        const auto& fields = f.rec->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == k) {
                // Only known keys are checked for repeats; an unknown key may occur twice, and
                // each value is skipped.
                if (f.seen[i]) return fail(format_text(texts::DUPLICATE_FIELD, k));
                f.seen[i] = true;
                f.pending = static_cast<std::ptrdiff_t>(i);
                return true;
            }
        }
        f.pending = kSkip;
        return true;
    }
    // A missing field can be known only at the closing brace, so that is the position reported;
    // with several missing, the first in field order is named.
    bool end_object() {
        return end_container([this](const Frame& f) {
            if (f.kind == FrameKind::RecordObject) {
                const auto& fields = f.rec->fields;
                for (std::size_t i = 0; i < fields.size(); ++i) {
                    if (fields[i].required && !f.seen[i]) {
                        return fail(format_text(texts::MISSING_FIELD, fields[i].key));
                    }
                }
            }
            return true;
        });
    }
    // The array form must fill all fields, whether marked required or not: three elements for a
    // record of four give an invalid length of 3.
    bool end_array() {
        return end_container([this](const Frame& f) {
            if (f.kind == FrameKind::RecordArray && f.index < f.rec->fields.size()) {
                return fail(format_text(texts::INVALID_LENGTH, std::to_string(f.index), f.rec->length_text));
            }
            return true;
        });
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <message>"
        std::string msg = what;
        auto col = what.find("column ");
        auto sep = what.find(": ", col == std::string::npos ? 0 : col);
        // Drops the library's prefix, position included, because fail_at adds a position of its
        // own.
        if (sep != std::string::npos) msg = what.substr(sep + 2);
        // The lexer quotes what it last read, which may be a broken UTF-8 byte;
        // the text goes back to the page, so keep it valid.
        if (!utils::is_utf8(msg)) msg = msg.substr(0, msg.find("; last read:"));
        // The lexer counts the failed read at the end as a byte too, so for the one-byte input "{"
        // the position is 2, past the size of 1.
        bool eof = position > in_.size();
        std::size_t n = std::min(position, in_.size());
        // Gives a comma before a closing bracket its own message. In {"a":1,} the position is 8,
        // byte 7 is the brace and byte 6 the comma.
        if (!eof && n >= 1 && (in_[n - 1] == ']' || in_[n - 1] == '}')) {
            std::size_t i = n - 1;
            while (i > 0 && is_ws(in_[i - 1])) --i;
            if (i > 0 && in_[i - 1] == ',') msg = std::string(texts::TRAILING_COMMA);
        }
        fail_at(std::move(msg), n);
        // Has to follow fail_at, which creates the error and sets its kind to InvalidData.
        if (eof) err_->kind = ErrorKind::UnexpectedEof;
        return false;
    }

private:
    enum class Event { Null, Bool, Int, Uint, Float, String, Object, Array };
    enum class FrameKind { RecordObject, RecordArray, Seq, Map };
    // Both markers are negative, so next_slot needs a single test to tell them from a field index.
    static constexpr std::ptrdiff_t kNone = -1;
    static constexpr std::ptrdiff_t kSkip = -2;

    struct Frame {
        Frame(FrameKind k, const TypeOps* o, void* t, const RecordDesc* r = nullptr)
            : kind(k), ops(o), target(t), rec(r) {}
        FrameKind kind;
        const TypeOps* ops;
        // Points into the object being filled. It stays good because a parent container gets its
        // next element only after this frame has closed.
        void* target;
        const RecordDesc* rec;
        // Elements taken so far; in the array form of a record it is also the index of the next
        // field.
        std::size_t index = 0;
        std::ptrdiff_t pending = kNone;
        // One flag for each field, sized only for the object form of a record.
        std::vector<bool> seen;
        std::string key;
    };
    struct Slot {
        const TypeOps* ops = nullptr;
        void* target = nullptr;
    };

    // A count of bytes, not an index: 0 before anything was read, otherwise the offset of the last
    // byte taken plus one.
    std::size_t consumed() const {
        return last_ == nullptr ? 0 : static_cast<std::size_t>(last_ - in_.data()) + 1;
    }

    // Where reading stopped: a number's look-ahead byte is not part of it.
    std::size_t stop_position() const {
        std::size_t n = consumed();
        // In "[12," the lexer has taken the comma to find the end of 12, so 4 bytes shrink to 3.
        if (in_number_ && n > 0 && !is_number_char(in_[n - 1])) --n;
        return n;
    }

    void fail_at(std::string msg, std::size_t n) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (in_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        err_ = IoError{ErrorKind::InvalidData,
                       fmt::format(fmt::runtime(texts::AT_POSITION), msg, line, n - line_start)};
    }

    // Returns false throughout, so a callback can record the failure and stop the parser in one
    // statement.
    bool fail(std::string msg) {
        fail_at(std::move(msg), stop_position());
        return false;
    }

    // Reads the member that the current callback has just set. A string must not have been moved
    // away yet, so refusals come before on_string.
    std::string found(Event ev) const {
        switch (ev) {
            case Event::Null: return std::string(texts::FOUND_NULL);
            case Event::Bool: return format_text(texts::FOUND_BOOL, b_ ? "true" : "false");
            case Event::Int: return format_text(texts::FOUND_INTEGER, std::to_string(i_));
            case Event::Uint: return format_text(texts::FOUND_INTEGER, std::to_string(u_));
            case Event::Float: return format_text(texts::FOUND_FLOAT, float_text(f_));
            case Event::String: return format_text(texts::FOUND_STRING, debug_quoted_impl(*s_));
            case Event::Array: return std::string(texts::FOUND_SEQUENCE);
            case Event::Object: return std::string(texts::FOUND_MAP);
        }
        return {};
    }

    // For a kind of value the field cannot take at all; invalid_value is for a number whose
    // handler turned it down.
    bool invalid_type(Event ev, const TypeOps* ops) {
        return fail(format_text(texts::INVALID_TYPE, found(ev), ops->expected()));
    }
    bool invalid_value(Event ev, const TypeOps* ops) {
        return fail(format_text(texts::INVALID_VALUE, found(ev), ops->expected()));
    }

    // The slot the next value fills; false with the failure set, or skip set
    // when the value belongs to an unknown key.
    bool next_slot(Slot& s, bool& skip) {
        skip = false;
        // No open frame means this is the outermost value, which fills the target given to
        // read_into.
        if (frames_.empty()) {
            s = root_;
            return true;
        }
        Frame& f = frames_.back();
        switch (f.kind) {
            case FrameKind::RecordObject: {
                std::ptrdiff_t p = f.pending;
                // Cleared at once, so each key serves exactly one value.
                f.pending = kNone;
                if (p < 0) {
                    skip = true;
                    return true;
                }
                const auto& fd = f.rec->fields[static_cast<std::size_t>(p)];
                s = {fd.ops(), fd.get(f.target)};
                return true;
            }
            case FrameKind::RecordArray: {
                // An array with more elements than the record has fields is refused at the first
                // extra one.
                if (f.index >= f.rec->fields.size()) {
                    return fail(std::string(texts::TRAILING_CHARACTERS));
                }
                const auto& fd = f.rec->fields[f.index++];
                s = {fd.ops(), fd.get(f.target)};
                return true;
            }
            case FrameKind::Seq:
                ++f.index;
                s = {f.ops->elem(), f.ops->push(f.target)};
                return true;
            case FrameKind::Map:
                s = {f.ops->elem(), f.ops->slot(f.target, std::move(f.key))};
                // A moved-from string has no specified content, so it is emptied before the next
                // key.
                f.key.clear();
                return true;
        }
        return true;
    }

    bool enter() {
        // Skipped containers count as well, so unknown keys cannot hide deep nesting. With a limit
        // of 2, the third open bracket fails.
        if (++depth_ > limits_.max_depth) return fail(std::string(texts::RECURSION_LIMIT));
        return true;
    }

    // Closes the open object or array once check accepts its frame; the end
    // of a skipped one only leaves it.
    template <class Check>
    bool end_container(Check check) {
        in_number_ = false;
        // Undoes the count made by enter, for kept and skipped containers alike.
        --depth_;
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // The frame is popped only after the check, which still reads its seen flags or index.
        if (!check(frames_.back())) return false;
        frames_.pop_back();
        return true;
    }

    // Every value passes through here, in order: inside a skipped part only depth is tracked;
    // otherwise a slot is fetched, optional layers are peeled off, and the value is stored or, for
    // an object or array, a frame is pushed.
    bool value(Event ev) {
        bool opens = ev == Event::Object || ev == Event::Array;
        if (skip_depth_ > 0) {
            if (opens) {
                if (!enter()) return false;
                ++skip_depth_;
            }
            return true;
        }
        Slot s;
        bool skip = false;
        if (!next_slot(s, skip)) return false;
        if (skip) {
            if (opens) {
                if (!enter()) return false;
                // Counts the container just opened; its matching end brings the count back to 0
                // and normal reading resumes.
                skip_depth_ = 1;
            }
            return true;
        }
        const TypeOps* ops = s.ops;
        void* t = s.target;
        // Null empties the optional; any other value first creates the inner object and is then
        // judged by the inner type. The loop also handles an optional within an optional.
        while (ops->kind == Kind::Optional) {
            if (ev == Event::Null) {
                ops->reset(t);
                return true;
            }
            t = ops->emplace(t);
            ops = ops->inner();
        }
        switch (ev) {
            // Null is accepted by optional fields only, and those were dealt with above.
            case Event::Null: return invalid_type(ev, ops);
            case Event::Bool:
                // A handler that is not set means that the type does not take this kind of value.
                if (!ops->on_bool) return invalid_type(ev, ops);
                ops->on_bool(t, b_);
                return true;
            case Event::Int:
                if (!ops->on_int) return invalid_type(ev, ops);
                if (!ops->on_int(t, i_)) return invalid_value(ev, ops);
                return true;
            case Event::Uint:
                if (!ops->on_uint) return invalid_type(ev, ops);
                if (!ops->on_uint(t, u_)) return invalid_value(ev, ops);
                return true;
            // Even 1.0 is refused; there is no handler for floats.
            case Event::Float: return invalid_type(ev, ops);
            case Event::String:
                if (!ops->on_string) return invalid_type(ev, ops);
                // Empties the parser's string, so s_ must not be used for a message after this.
                ops->on_string(t, std::move(*s_));
                return true;
            case Event::Object:
                if (ops->kind == Kind::Record) {
                    if (!enter()) return false;
                    const RecordDesc& rec = ops->record();
                    Frame f{FrameKind::RecordObject, ops, t, &rec};
                    // Must match the number of fields before the frame is used, as key and
                    // end_object index it directly.
                    f.seen.assign(rec.fields.size(), false);
                    frames_.push_back(std::move(f));
                    return true;
                }
                if (ops->kind == Kind::Map) {
                    if (!enter()) return false;
                    frames_.push_back(Frame{FrameKind::Map, ops, t});
                    return true;
                }
                return invalid_type(ev, ops);
            case Event::Array:
                if (ops->kind == Kind::Record) {
                    if (!enter()) return false;
                    // A record may also come as an array, its elements matched to the fields by
                    // position.
                    frames_.push_back(Frame{FrameKind::RecordArray, ops, t, &ops->record()});
                    return true;
                }
                if (ops->kind == Kind::Seq) {
                    if (!enter()) return false;
                    frames_.push_back(Frame{FrameKind::Seq, ops, t});
                    return true;
                }
                return invalid_type(ev, ops);
        }
        return true;
    }

    std::string_view in_;
    // Stays null until the first byte is read, which consumed turns into 0.
    const char* last_ = nullptr;
    Slot root_;
    ReadLimits limits_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    // Open containers within a skipped value; above 0, no frame is touched.
    std::size_t skip_depth_ = 0;
    bool in_number_ = false;
    std::optional<IoError> err_;

    // The latest scalar of each kind; only the one that matches the current event is meaningful.
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double f_ = 0;
    std::string* s_ = nullptr;
};

}  // namespace

// ops must describe the type behind target. Fields are stored as they are read, so after a failure
// target may be partly filled and should be discarded.
Result<void> read_into(std::string_view input, const TypeOps* ops, void* target,
                       const ReadLimits& limits) {
    Reader r(input, ops, target, limits);
    return r.run();
}

}  // namespace detail

std::string debug_quoted(std::string_view s) { return detail::debug_quoted_impl(s); }

}  // namespace vasklib::entity::jsonrec
