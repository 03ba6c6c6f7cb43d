/*
 * Builds the value tree inside the Document's arena and looks up members by key. ObjectRef and
 * ArrayRef are light handles on a container body. For an object, Builder makes a Value, and put
 * passes it on as three words to add, which appends, or to set, which looks for the key first;
 * array elements go through slot instead. Lookups rely on the key bit and member index that
 * appendMember records with noteKey, so code that appends a member must record them too.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "document/output.hpp"
#include "reference/document.hpp"
#include "reference/internal.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace tapcat::document {

namespace {

// Room for the top level of a typical document, so that it never regrows.
constexpr std::size_t kTopLevelMembers = 32;

std::string_view storeText(Arena& arena, std::string_view bytes) {
    if (text::isValidUtf8(bytes)) return arena.copy(bytes);
    std::string fixed;
    // A replaced byte grows from one byte to the three of U+FFFD, so the 16 spare bytes cover
    // eight replacements before the string has to regrow.
    fixed.reserve(bytes.size() + 16);
    text::appendValidUtf8(fixed, bytes);
    return arena.copy(fixed);
}

std::string_view storeBase64(Arena& arena, std::string_view bytes) {
    if (bytes.empty()) return arena.copy({});
    // The size must be exact, as the text is written in place and the view spans all n characters:
    // 5 bytes give 8, padding included.
    const std::size_t n = text::base64Size(bytes.size());
    char* p = arena.allocateString(n);
    text::writeBase64(p, bytes);
    return {p, n};
}

// The first word of a key as the arena stores it: its first eight bytes, zeros after a shorter one.
std::uint64_t firstWord(std::string_view key) {
    // Reads stay inside the key, which a plain eight-byte load of a short key would not. Four to
    // seven bytes take two overlapping copies: for n = 6, bytes 0 to 3 and 2 to 5. Below four, the
    // first, middle and last byte cover everything: for n = 2, indexes 0, 1 and 1.
    const std::size_t n = key.size();
    if (n >= 8) return loadWord(key.data());
    char word[8] = {};
    if (n >= 4) {
        std::memcpy(word, key.data(), 4);
        std::memcpy(word + n - 4, key.data() + n - 4, 4);
    } else if (n > 0) {
        word[0] = key[0];
        word[n / 2] = key[n / 2];
        word[n - 1] = key[n - 1];
    }
    return loadWord(word);
}

// stored must be a key in the arena, since eight bytes are loaded from it however short it is.
// Lengths are compared first because zero padding hides them: "a" and "a" plus a zero byte have
// the same first word. For an 11-byte key, memcmp compares the last 3.
bool sameKey(std::string_view stored, std::string_view key, std::uint64_t first) {
    const std::size_t n = key.size();
    return stored.size() == n && loadWord(stored.data()) == first &&
           (n <= 8 || std::memcmp(stored.data() + 8, key.data() + 8, n - 8) == 0);
}

// The member with this key, the last one should there be several, or null.
Value* findMember(ObjectBody& body, std::string_view key, unsigned bit) {
    // A clear bit proves the key absent; a set bit may come from another key, so the key itself is
    // still compared.
    if ((body.keyBits >> bit & 1) == 0) return nullptr;
    const std::uint64_t first = firstWord(key);
    // The last member with this bit is the last with this key, if it has this key at all.
    if (const std::uint8_t last = body.lastWithBit[bit]; last != ObjectBody::kManyMembers) {
        if (sameKey(body.data[last].key, key, first)) return &body.data[last].value;
    }
    // Reached when no single index is recorded, or when the recorded member has another key with
    // the same bit and an earlier one may still match. Going backwards makes a later duplicate
    // win.
    for (std::size_t i = body.size; i-- > 0;) {
        if (sameKey(body.data[i].key, key, first)) return &body.data[i].value;
    }
    return nullptr;
}

// Room for one more member. Objects built by hand start with room for eight.
[[gnu::noinline]] void growMembers(Arena& arena, ObjectBody& body) {
    const std::size_t next = body.cap == 0 ? 8 : body.cap * 2;
    // Members are copied bytewise into the new block. A nested container is held by pointer, so
    // its body stays where it is and handles to it keep working.
    Member* fresh = arena.allocate<Member>(next);
    if (body.size != 0) {
        std::memcpy(static_cast<void*>(fresh), body.data, body.size * sizeof(Member));
    }
    body.data = fresh;
    body.cap = next;
}

// Appends a member without looking for its key.
[[gnu::always_inline]] inline Value& appendMember(Arena& arena, ObjectBody& body,
                                                  std::string_view key, unsigned bit,
                                                  const Value& v) {
    if (body.size == body.cap) growMembers(arena, body);
    // noteKey takes the index the new member is about to get, so it has to run before size is
    // raised. Copying the key into the arena gives sameKey its padding.
    body.noteKey(body.size, bit);
    Member* m = new (&body.data[body.size++]) Member{arena.copy(key), v};
    return m->value;
}

}  // namespace

// ---- Value -----------------------------------------------------------------------------------

std::span<const Member> Value::members() const {
    return {u_.o->data, u_.o->size};
}

std::span<const Value> Value::items() const {
    return {u_.a->data, u_.a->size};
}

const Value* Value::find(std::string_view key) const {
    const ObjectBody& body = *u_.o;
    for (std::size_t i = body.size; i-- > 0;) {
        if (body.data[i].key == key) return &body.data[i].value;
    }
    return nullptr;
}

// ---- ObjectRef -------------------------------------------------------------------------------

static_assert(sizeof(Value) == 3 * sizeof(std::uint64_t));

// Rebuilds the Value that put took apart, which relies on Value being exactly three words, as
// asserted above.
void ObjectRef::add(std::string_view key, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
    const std::uint64_t words[3] = {w0, w1, w2};
    Value v;
    std::memcpy(static_cast<void*>(&v), words, sizeof v);
    appendMember(*arena_, *body_, key, keyBit(key), v);
}

void ObjectRef::set(std::string_view key, std::uint64_t w0, std::uint64_t w1, std::uint64_t w2) {
    const std::uint64_t words[3] = {w0, w1, w2};
    Value v;
    std::memcpy(static_cast<void*>(&v), words, sizeof v);
    const unsigned bit = keyBit(key);
    if (Value* old = findMember(*body_, key, bit)) {
        *old = v;
    } else {
        appendMember(*arena_, *body_, key, bit, v);
    }
}

// Inlined into every add and set below, where replace is a constant.
[[gnu::always_inline]] inline void ObjectRef::put(std::string_view key, bool replace,
                                                  const Value& v) {
    std::uint64_t words[3];
    std::memcpy(words, static_cast<const void*>(&v), sizeof v);
    if (replace) {
        set(key, words[0], words[1], words[2]);
    } else {
        add(key, words[0], words[1], words[2]);
    }
}

std::size_t ObjectRef::size() const {
    return body_->size;
}

const Value* ObjectRef::find(std::string_view key) const {
    // The temporary Value only wraps the body; the result points into the body's member block and
    // so outlives it.
    return Builder::object(body_).find(key);
}

// The leaves that both add() and set() write.
#define TAPCAT_OBJECT_LEAVES(Name, replace)                                              \
    void ObjectRef::Name##Number(std::string_view key, double v) {                       \
        put(key, replace, Builder::number(v));                                           \
    }                                                                                    \
    void ObjectRef::Name##Integer(std::string_view key, std::int64_t v) {                \
        put(key, replace, Builder::integer(v));                                          \
    }                                                                                    \
    void ObjectRef::Name##Time(std::string_view key, std::int64_t s, std::uint32_t ns) { \
        put(key, replace, Builder::time(s, ns));                                         \
    }                                                                                    \
    void ObjectRef::Name##Address(std::string_view key, std::string_view bytes) {        \
        put(key, replace, Builder::bytes(Kind::Address, arena_->copy(bytes)));           \
    }                                                                                    \
    void ObjectRef::Name##String(std::string_view key, std::string_view bytes) {         \
        put(key, replace, Builder::bytes(Kind::String, arena_->copy(bytes)));            \
    }

TAPCAT_OBJECT_LEAVES(add, false)
TAPCAT_OBJECT_LEAVES(set, true)
#undef TAPCAT_OBJECT_LEAVES

void ObjectRef::addNull(std::string_view key) {
    put(key, false, Builder::null());
}

void ObjectRef::addBool(std::string_view key, bool v) {
    put(key, false, Builder::boolean(v));
}

void ObjectRef::addText(std::string_view key, std::string_view bytes) {
    put(key, false, Builder::bytes(Kind::String, storeText(*arena_, bytes)));
}

void ObjectRef::addBase64(std::string_view key, std::string_view bytes) {
    put(key, false, Builder::bytes(Kind::String, storeBase64(*arena_, bytes)));
}

ObjectRef ObjectRef::addObject(std::string_view key) {
    // The parent's value and the returned handle share this body, so what is added through the
    // handle later shows up in the parent.
    ObjectBody* body = arena_->newObject(0);
    put(key, false, Builder::object(body));
    return ObjectRef(arena_, body);
}

ArrayRef ObjectRef::addArray(std::string_view key) {
    ArrayBody* body = arena_->newArray(0);
    put(key, false, Builder::array(body));
    return ArrayRef(arena_, body);
}

// ---- ArrayRef --------------------------------------------------------------------------------

Value& ArrayRef::slot() {
    // Growing comes first, as it may move the elements; a reference from slot is therefore good
    // only until the next call on the same array. The new element is null until the caller assigns
    // it.
    arena_->grow(body_->data, body_->size, body_->cap);
    return *new (&body_->data[body_->size++]) Value{};
}

std::size_t ArrayRef::size() const {
    return body_->size;
}

void ArrayRef::addNull() {
    slot() = Builder::null();
}
void ArrayRef::addBool(bool v) {
    slot() = Builder::boolean(v);
}
void ArrayRef::addNumber(double v) {
    slot() = Builder::number(v);
}
void ArrayRef::addInteger(std::int64_t v) {
    slot() = Builder::integer(v);
}
void ArrayRef::addTime(std::int64_t s, std::uint32_t ns) {
    slot() = Builder::time(s, ns);
}
void ArrayRef::addAddress(std::string_view bytes) {
    Value& v = slot();
    v = Builder::bytes(Kind::Address, arena_->copy(bytes));
}
void ArrayRef::addString(std::string_view bytes) {
    Value& v = slot();
    v = Builder::bytes(Kind::String, arena_->copy(bytes));
}
void ArrayRef::addText(std::string_view bytes) {
    Value& v = slot();
    v = Builder::bytes(Kind::String, storeText(*arena_, bytes));
}
void ArrayRef::addBase64(std::string_view bytes) {
    Value& v = slot();
    v = Builder::bytes(Kind::String, storeBase64(*arena_, bytes));
}
ObjectRef ArrayRef::addObject() {
    Value& v = slot();
    ObjectBody* body = arena_->newObject(0);
    v = Builder::object(body);
    return ObjectRef(arena_, body);
}
ArrayRef ArrayRef::addArray() {
    Value& v = slot();
    ArrayBody* body = arena_->newArray(0);
    v = Builder::array(body);
    return ArrayRef(arena_, body);
}

// ---- Document --------------------------------------------------------------------------------

Document::Document() : arena_(std::make_unique<Arena>()) {
    arena_->top = Builder::object(arena_->newObject(kTopLevelMembers));
}

// Defaulted here because the header only declares Arena, and unique_ptr needs the complete type to
// delete it. A moved-from Document has no arena, so root() and top() must not be called on it
// until it is assigned again.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

ObjectRef Document::root() {
    // The handle points at the arena, not at the Document, so it stays good when the Document is
    // moved.
    return ObjectRef(arena_.get(), Builder::objectBody(arena_->top));
}

const Value& Document::top() const {
    return arena_->top;
}

}  // namespace tapcat::document
