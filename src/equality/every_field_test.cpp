// Every field of both message families set alone, in turn, rendered by the reference path
// (renderFrame) and the direct path (FrameRenderer) in both forms and both layouts: the two must
// give the same bytes, the classic form must show the field's key, and the full form's table must
// have a row for the field. The fields are taken from the generated field tables, so a field
// added to the schemas is tried here without a word in this file, and a key that one writer gives
// a field while the other does not fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "dnsmessage/model.hpp"
#include "document/layout.hpp"
#include "equality/direct_equality.hpp"
#include "fulldnsmessage/form.hpp"
#include "fulldnsmessage/model.hpp"
#include "reference/document.hpp"
#include "reference/render.hpp"
#include "render/render.hpp"
#include "wire/fields.hpp"

namespace tapcat {
namespace {

namespace form = fulldnsmessage::form;

// Four bytes that are an address (64.5.195.169), begin as a binary device identifier (40 05),
// and as text hold a control character and a two-byte character.
constexpr std::string_view kBytes = "\x40\x05\xc3\xa9";

// What a field is set to: a value that is not zero, or bytes.
template <class V>
V sample() {
    if constexpr (std::is_same_v<V, bool>) {
        return true;
    } else if constexpr (std::is_enum_v<V>) {
        return static_cast<V>(-1);  // beyond the listed values; the full form reads it unsigned
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
        return std::numeric_limits<std::uint32_t>::max();
    } else if constexpr (std::is_same_v<V, std::uint64_t>) {
        return (std::uint64_t{1} << 53) + 1;  // no double holds it
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
        return -(std::int64_t{1} << 53) - 1;
    } else if constexpr (std::is_same_v<V, std::string>) {
        return std::string(kBytes);
    } else {
        static_assert(std::is_same_v<V, wire::ByteView>);
        return wire::ByteView(reinterpret_cast<const std::uint8_t*>(kBytes.data()), kBytes.size());
    }
}

// What a member holds one of: the element of a list, the value of an optional.
template <class T>
struct HeldBy {
    using type = T;
};
template <class T>
struct HeldBy<std::optional<T>> {
    using type = T;
};
template <class T>
struct HeldBy<std::vector<T>> {
    using type = T;
};
template <class T>
using Held = typename HeldBy<T>::type;

template <class T>
void put(T& member, Held<T> v) {
    if constexpr (wire::IsVector<T>::value) {
        member = {std::move(v)};
    } else {
        member = std::move(v);
    }
}

// A message with nothing set but its required fields, at zero: the classic family encodes no
// message without them.
template <wire::Described M>
M bare() {
    M m{};
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    auto& member = m.*(field.member);
                    using T = std::remove_cvref_t<decltype(member)>;
                    if (!field.info.required() || !wire::IsOptional<T>::value) return;
                    if constexpr (wire::Described<Held<T>>) {
                        put(member, bare<Held<T>>());
                    } else {
                        put(member, Held<T>{});
                    }
                }(),
                ...);
        },
        wire::Schema<M>::kFields);
    return m;
}

// A message with one field set, and the names from the message down to that field.
template <class M>
struct Lone {
    std::vector<std::string_view> path;
    M msg;
};

// Every field of M alone, nested messages also empty and with each of their fields alone.
template <wire::Described M>
std::vector<Lone<M>> loneFields() {
    std::vector<Lone<M>> out;
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    using T = std::remove_cvref_t<decltype(std::declval<M&>().*(field.member))>;
                    using V = Held<T>;
                    const auto add = [&](V v, std::vector<std::string_view> path) {
                        Lone<M> lone{{field.info.name}, bare<M>()};
                        lone.path.insert(lone.path.end(), path.begin(), path.end());
                        put(lone.msg.*(field.member), std::move(v));
                        out.push_back(std::move(lone));
                    };
                    if constexpr (wire::Described<V>) {
                        add(bare<V>(), {});
                        for (Lone<V>& inner : loneFields<V>()) {
                            add(std::move(inner.msg), std::move(inner.path));
                        }
                    } else {
                        add(sample<V>(), {});
                    }
                }(),
                ...);
        },
        wire::Schema<M>::kFields);
    return out;
}

std::string joined(const std::vector<std::string_view>& path) {
    std::string s;
    for (std::string_view name : path) s += (s.empty() ? "" : ".") + std::string(name);
    return s;
}

std::vector<std::uint8_t> payloadOf(const dnsmessage::PBDNSMessage& m) {
    Result<std::vector<std::uint8_t>> payload = m.Marshal();
    EXPECT_TRUE(payload.ok()) << payload.error().text;
    return payload.ok() ? *payload : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> payloadOf(const fulldnsmessage::FullPBDNSMessage& m) {
    return m.Marshal();
}

// What both paths write for a frame on one line, in both forms: where a key is missing on one
// side, this shows it at a glance.
std::string oneLineTexts(const equality::Case& c) {
    std::string texts;
    for (const bool full : {false, true}) {
        const RenderForm form{full, document::Layout::OneLine};
        const Result<std::string> reference = renderFrame(c.frame, c.offset, form);
        ByteBuffer direct;
        FrameRenderer renderer(form);
        const Status s = renderer.render(c.frame, c.offset, direct);
        const std::string name = full ? "full" : "classic";
        texts +=
            "\n  " + name + " reference: " + (reference.ok() ? *reference : reference.error().text);
        texts += "\n  " + name + " direct:    " + (s.ok() ? direct.str() : s.text());
    }
    return texts;
}

// Each field alone through both paths with every option set (both forms, both layouts).
template <class M>
void expectBothPathsAlike(const char* family) {
    equality::Comparer comparer;
    int failures = 0;
    for (const Lone<M>& lone : loneFields<M>()) {
        const std::optional<equality::Case> c = equality::frameOf(payloadOf(lone.msg), 0);
        ASSERT_TRUE(c);
        if (const std::string diff = comparer.compare(*c, "of the test"); !diff.empty()) {
            ADD_FAILURE() << family << "." << joined(lone.path)
                          << " set alone: the reference and the direct path differ."
                          << oneLineTexts(*c) << "\nThe first difference, in " << diff;
            if (++failures == 5) return;
        }
    }
}

TEST(EveryField, SetAloneRendersAlikeOnBothPaths) {
    expectBothPathsAlike<dnsmessage::PBDNSMessage>("PBDNSMessage");
    expectBothPathsAlike<fulldnsmessage::FullPBDNSMessage>("FullPBDNSMessage");
}

// The classic form writes every field that arrived, under its schema name, at every level.
TEST(EveryField, SetAloneShowsItsKeyInTheClassicForm) {
    for (const bool lines : {false, true}) {
        const RenderForm form{false,
                              lines ? document::Layout::OneLine : document::Layout::Indented};
        for (const Lone<dnsmessage::PBDNSMessage>& lone : loneFields<dnsmessage::PBDNSMessage>()) {
            const std::optional<equality::Case> c = equality::frameOf(payloadOf(lone.msg), 0);
            ASSERT_TRUE(c);
            const Result<std::string> text = renderFrame(c->frame, 0, form);
            ASSERT_TRUE(text.ok()) << joined(lone.path) << ": " << text.error().text;
            const Result<document::Document> doc = document::readDocument(*text);
            ASSERT_TRUE(doc.ok()) << doc.error().text;
            const document::Value* at = &doc->top();
            for (const std::string_view name : lone.path) {
                if (at->kind() == document::Kind::Array) at = &at->items().front();
                at = at->find(name);
                if (at == nullptr) break;
            }
            EXPECT_NE(at, nullptr) << "PBDNSMessage." << joined(lone.path)
                                   << " set alone has no key in the classic form: " << *text;
        }
    }
}

// Every field of M has one row in Form, and so has every field of the messages nested in it.
template <class Form, wire::Described M>
void expectOneRowPerField(const std::string& where) {
    for (const wire::FieldInfo& field : wire::kFieldInfos<M>) {
        int rows = 0;
        form::forEachRow<Form>([&]<std::size_t I>() {
            const wire::FieldInfo named = form::kRow<Form, I>.field;
            rows += named.number == field.number && named.name == field.name;
        });
        EXPECT_EQ(rows, 1)
            << where << "." << field.name << " (field " << field.number << ") has " << rows
            << " rows in the full form's table (fulldnsmessage/form.hpp); give it one, "
               "with How::kNone if the form leaves it out";
    }
    form::forEachRow<Form>([&]<std::size_t I>() {
        using Nested = form::NestedOf<Form, I>;
        if constexpr (!std::is_void_v<Nested>) {
            using T =
                std::remove_cvref_t<decltype(form::fieldOf<Form, I>(std::declval<const M&>()))>;
            expectOneRowPerField<Nested, Held<T>>(where + "." +
                                                  std::string(form::kRow<Form, I>.field.name));
        }
    });
}

TEST(EveryField, HasOneRowInTheFullFormTable) {
    expectOneRowPerField<form::Message, fulldnsmessage::FullPBDNSMessage>("FullPBDNSMessage");
}

}  // namespace
}  // namespace tapcat

namespace tapcat {
namespace {

// Every key of a document, at every level; the members of `keyed` hold data as their keys (the
// full form's meta object) and are not names.
void collectKeys(const document::Value& v, std::string_view keyed, std::set<std::string>& keys) {
    if (v.kind() == document::Kind::Array) {
        for (const document::Value& item : v.items()) collectKeys(item, keyed, keys);
    } else if (v.kind() == document::Kind::Object) {
        for (const document::Member& m : v.members()) {
            keys.insert(std::string(m.key));
            if (m.key == keyed && m.value.kind() == document::Kind::Object) {
                for (const document::Member& data : m.value.members()) {
                    collectKeys(data.value, keyed, keys);
                }
            } else {
                collectKeys(m.value, keyed, keys);
            }
        }
    }
}

// The part of docs/json.md from the heading `from` to the next heading of the same level.
std::string section(const std::string& page, const std::string& from) {
    const size_t start = page.find("\n" + from + "\n");
    if (start == std::string::npos) return {};
    const std::string level = from.substr(0, from.find(' ') + 1);
    const size_t end = page.find("\n" + level, start + from.size() + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The keys the key tables of a section name: the backquoted words of its table rows.
std::set<std::string> tableKeys(const std::string& text) {
    std::set<std::string> keys;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.front() != '|') continue;
        for (size_t q = line.find('`'); q != std::string_view::npos;) {
            const size_t close = line.find('`', q + 1);
            if (close == std::string_view::npos) break;
            keys.insert(std::string(line.substr(q + 1, close - q - 1)));
            q = line.find('`', close + 1);
        }
    }
    return keys;
}

template <class M>
std::set<std::string> keysOfEveryFieldAlone(bool full) {
    std::set<std::string> keys;
    const RenderForm form{full, document::Layout::OneLine};
    for (const Lone<M>& lone : loneFields<M>()) {
        const std::optional<equality::Case> c = equality::frameOf(payloadOf(lone.msg), 0);
        if (!c) continue;
        const Result<std::string> text = renderFrame(c->frame, 0, form);
        if (!text.ok()) continue;  // a field alone that leaves the message unprintable
        const Result<document::Document> doc = document::readDocument(*text);
        if (doc.ok()) collectKeys(doc->top(), full ? "meta" : "", keys);
    }
    return keys;
}

// A key that a form can write and the JSON reference does not list is a key nobody has
// described: the tables of docs/json.md must name every one, added keys included.
TEST(EveryField, EveryKeyAFormWritesIsInTheJsonReference) {
    const char* root = std::getenv("TAPCAT_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    std::ifstream in(std::string(root) + "/docs/json.md");
    const std::string page((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(page.empty());
    const std::set<std::string> shared = tableKeys(section(page, "## What both forms share"));
    struct Form {
        const char* name;
        std::string heading;
        std::set<std::string> written;
    } forms[] = {
        {"classic", "## Classic form (default)",
         keysOfEveryFieldAlone<dnsmessage::PBDNSMessage>(false)},
        {"full", "## Full form (`-d`)",
         keysOfEveryFieldAlone<fulldnsmessage::FullPBDNSMessage>(true)},
    };
    for (const Form& f : forms) {
        const std::set<std::string> listed = tableKeys(section(page, f.heading));
        ASSERT_FALSE(listed.empty()) << f.heading;
        EXPECT_GT(f.written.size(), 20u) << f.name;
        for (const std::string& key : f.written) {
            if (!listed.count(key) && !shared.count(key)) {
                ADD_FAILURE() << "the " << f.name << " form writes \"" << key
                              << "\", which docs/json.md does not list";
            }
        }
    }
}

}  // namespace
}  // namespace tapcat
