// The document: the JSON value tree that a renderer returns and the printer turns into text.
//
// Contract
//  - A Document is an object at the top. Values are of nine kinds: object, array, string, number
//    (a double), bool, null, and three typed leaves: integer (int64_t), time (seconds since the
//    epoch and nanoseconds, printed in the local zone) and address (raw bytes, turned into text
//    only when printed).
//  - Strings and keys are byte strings. The reader always makes valid UTF-8; a renderer may store
//    any bytes, and the printer replaces each invalid byte by \ufffd.
//  - All values live in one arena owned by the Document: building costs no allocation per value
//    in the common case, and dropping the Document frees everything at once. ObjectRef, ArrayRef
//    and Value pointers stay valid as long as their Document lives (growing a container never
//    moves the containers nested in it), and are never shared between documents.
//  - Keys: add*() appends a member without looking (the caller knows the key is new); set*()
//    replaces the value of the member with that key, or adds one. Should an object hold a key
//    twice (text with duplicate keys, or add() misused), the later member is the one that counts:
//    find() returns it and the printer prints only it.
//  - The printer sorts members by key (unsigned bytes) at every level; the order of building has
//    no effect on the output. It builds the whole text before the caller writes any of it.
//  - Errors are values (text/error.hpp): read() fails on text that is not one JSON object or
//    holds a number too large for a double; print() fails on an address leaf that is not 0, 4 or
//    16 bytes long, on a time outside the years 0 to 9999, and on a number that is not finite.
//
// Usage
//     Document doc;                                   // {}
//     ObjectRef top = doc.root();
//     top.addNumber("type", 1);
//     top.addText("qName", nameBytes);                // invalid UTF-8 bytes become U+FFFD
//     top.addBase64("rdata", rdataBytes);
//     ObjectRef question = top.addObject("question");
//     question.addNumber("qType", 28);
//     ArrayRef tags = top.addArray("tags");
//     tags.addText("a");
//     top.setAddress("to", toBytes);                  // replaces or adds
//     top.setTime("_time", seconds, nanoseconds);
//     top.setInteger("_offset", offset);
//     Result<std::string> text = print(doc, Layout::Indented);
//
//     Result<Document> read = readDocument(R"({"b":1,"a":[true,null]})");
//     if (!read.ok()) return read.error();
//     read->root().setString("_latency", durationText(latencyNs));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document/layout.hpp"
#include "document/time.hpp"  // IWYU pragma: export

namespace tapcat::document {

enum class Kind : std::uint8_t {
    Object,
    Array,
    String,
    Number,
    Bool,
    Null,
    Integer,
    Time,
    Address
};

struct Member;
struct ObjectBody;
struct ArrayBody;

// One node of the tree, read-only. Each accessor requires the matching kind.
class Value {
  public:
    Kind kind() const { return kind_; }

    bool asBool() const { return u_.b; }
    double asNumber() const { return u_.d; }
    std::int64_t asInteger() const { return u_.i; }
    std::int64_t timeSeconds() const { return u_.i; }
    std::uint32_t timeNanos() const { return aux_; }
    // String bytes, or the raw bytes of an address leaf.
    std::string_view asString() const { return {u_.s, len_}; }
    // Members of an object in building order, shadowed duplicates included.
    std::span<const Member> members() const;
    // Elements of an array in order.
    std::span<const Value> items() const;
    // The member of an object with this key (the last one, should there be several), or null.
    const Value* find(std::string_view key) const;

  private:
    friend class ObjectRef;
    friend class ArrayRef;
    friend class Document;
    friend class Builder;

    Kind kind_ = Kind::Null;
    std::uint32_t aux_ = 0;  // nanoseconds of a time leaf
    union {
        bool b;
        double d;
        std::int64_t i;
        const char* s;
        ObjectBody* o;
        ArrayBody* a;
    } u_{};
    std::size_t len_ = 0;  // bytes of a string or address leaf
};

struct Member {
    std::string_view key;
    Value value;
};

class Arena;
class ArrayRef;

// A handle for adding to one object of a document.
class ObjectRef {
  public:
    void addNull(std::string_view key);
    void addBool(std::string_view key, bool v);
    void addNumber(std::string_view key, double v);
    void addInteger(std::string_view key, std::int64_t v);
    // A time leaf; nanos of a second or more are carried into the seconds.
    void addTime(std::string_view key, std::int64_t seconds, std::uint32_t nanos);
    void addAddress(std::string_view key, std::string_view bytes);
    // The bytes as they are.
    void addString(std::string_view key, std::string_view bytes);
    // The bytes with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
    void addText(std::string_view key, std::string_view bytes);
    // The base64 text of the bytes (standard alphabet, padded).
    void addBase64(std::string_view key, std::string_view bytes);
    ObjectRef addObject(std::string_view key);
    ArrayRef addArray(std::string_view key);

    // Replace the value under key, or add it: the leaves that patch a document built or read
    // before ("_time", "_latency", "_offset", "_pblen", an address).
    void setNumber(std::string_view key, double v);
    void setInteger(std::string_view key, std::int64_t v);
    void setTime(std::string_view key, std::int64_t seconds, std::uint32_t nanos);
    void setAddress(std::string_view key, std::string_view bytes);
    void setString(std::string_view key, std::string_view bytes);

    std::size_t size() const;
    const Value* find(std::string_view key) const;

  private:
    friend class Document;
    friend class ArrayRef;
    ObjectRef(Arena* arena, ObjectBody* body) : arena_(arena), body_(body) {}
    // Stores v under key: replacing the member with that key (when replace is true) or adding one.
    void put(std::string_view key, bool replace, const Value& v);
    // put() with the value as its three words, so that the compiler builds it in registers
    // rather than in memory.
    void add(std::string_view key, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2);
    void set(std::string_view key, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2);
    Arena* arena_;
    ObjectBody* body_;
};

// A handle for appending to one array of a document.
class ArrayRef {
  public:
    void addNull();
    void addBool(bool v);
    void addNumber(double v);
    void addInteger(std::int64_t v);
    void addTime(std::int64_t seconds, std::uint32_t nanos);
    void addAddress(std::string_view bytes);
    void addString(std::string_view bytes);
    void addText(std::string_view bytes);
    void addBase64(std::string_view bytes);
    ObjectRef addObject();
    ArrayRef addArray();

    std::size_t size() const;

  private:
    friend class ObjectRef;
    ArrayRef(Arena* arena, ArrayBody* body) : arena_(arena), body_(body) {}
    Value& slot();
    Arena* arena_;
    ArrayBody* body_;
};

// A whole document: the top-level object and the arena that holds every value.
class Document {
  public:
    Document();  // the empty object {}
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    ObjectRef root();
    const Value& top() const;

  private:
    friend class Builder;
    std::unique_ptr<Arena> arena_;
};

// Reads JSON text holding one object into a new document. The text must conform to RFC 8259 as
// a whole. Duplicate keys keep the later value; numbers become the nearest double (a magnitude
// too large for a double fails, one too small becomes zero); strings are unescaped, with a lone
// or unpaired surrogate escape becoming U+FFFD and each invalid UTF-8 byte becoming U+FFFD.
Result<Document> readDocument(std::string_view text);

// Appends the text of doc to out. On failure out is left as it was and nothing of the document
// has been appended.
Status printTo(ByteBuffer& out, const Document& doc, Layout layout);

// The text of doc in a new string.
Result<std::string> print(const Document& doc, Layout layout);

}  // namespace tapcat::document
