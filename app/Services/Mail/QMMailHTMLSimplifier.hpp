#pragma once

// Bounds the structure of a caught mail's HTML before the preview lays it out.
//
// The rich-text engine's layout work grows steeply with a document's shape:
// every level of tables inside tables about doubles it, deep nesting of any
// element grows it with the square of the depth (and deep enough nesting
// overflows the stack), and a wide `colspan` costs as much as that many
// cells. A mail of a few hundred bytes could hold a layout for minutes.
//
// `simplify` reads the HTML once, in time linear in its length, and writes it
// back with every element closed explicitly, so that the engine builds the
// very tree counted here. On the way it
// - drops `<link>` elements (the engine would take all that follows one as
//   its content and show nothing of it), comments and doctypes;
// - flattens nesting beyond `maxDepth` elements and tables beyond
//   `maxTableDepth`: such tags are dropped and their text stays (a dropped
//   block or row leaves a line break, a dropped cell a space);
// - narrows `colspan` to `maxColumnSpan`;
// - leaves out the rest of the mail once `maxOpenElements` elements (kept or
//   flattened) are open inside each other.
// Ordinary mail meets none of these. Past them, a back-stop on the layout
// work (seconds of it, laid out away from the GUI thread) keeps a mail of
// tens of megabytes from taking the memory and time of its whole layout: it
// flattens every table from the cell on whose layout would pass the tables'
// share of it (`tableBudget`), and leaves out the rest of the mail once the
// work passes `layoutBudget` or after `maxTags` start tags. A report of
// thousands of rows, or an article of megabytes, stays whole.
//
// The work estimate is in units of about a microsecond of layout on a
// desktop machine: each element, each table cell (by its depth among tables
// and its span), and the text. Scripts and event handlers are not this
// class's business (QMHTMLUtilities::sanitizeHTML removes them first).

#include <cstddef>
#include <string>
#include <string_view>

struct QMMailHTMLSimplifier {
    struct Limits {
        std::size_t maxDepth = 32;
        std::size_t maxTableDepth = 4;
        std::size_t maxColumnSpan = 16;
        std::size_t maxTags = 400000;
        std::size_t maxOpenElements = 128;
        std::size_t layoutBudget = 2000000;
        std::size_t tableBudget = 1000000;
    };

    struct Result {
        std::string html;
        bool flattened = false;  // some of the structure was flattened
        bool shortened = false;  // the rest of the mail was left out
        // Why: elements or tables nested beyond their limits (flattened, or
        // shortened at `maxOpenElements`); a column span narrowed; tables
        // flattened at the tables' share of the back-stop; the rest left out
        // at the back-stop.
        bool nestedTooDeeply = false;
        bool spansNarrowed = false;
        bool tablesTooLarge = false;
        bool tooLong = false;
        // What was written: the deepest nesting of elements, the deepest
        // nesting of tables, the number of elements, and the work estimate.
        std::size_t depth = 0;
        std::size_t tableDepth = 0;
        std::size_t elements = 0;
        std::size_t layoutWork = 0;

        bool simplified() const { return flattened || shortened; }
    };

    // Estimated work of one element, of one table cell at the outermost
    // table (doubling with every table around it), and of text.
    static constexpr std::size_t elementWork = 6;
    static constexpr std::size_t cellWork = 60;
    static constexpr std::size_t textBytesPerUnit = 4;

    static Result simplify(std::string_view html, const Limits& limits);
    static Result simplify(std::string_view html) { return simplify(html, Limits{}); }
};
