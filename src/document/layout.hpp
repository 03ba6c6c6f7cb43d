// How a document's text is laid out; the writer and every printer of documents take it.
#pragma once

namespace tapcat::document {

enum class Layout {
    OneLine,   // no white space between tokens
    Indented,  // a line per value, four spaces per level, "{}" and "[]" when empty
};

}  // namespace tapcat::document
