#pragma once

// The small Markdown the application ships (licence text, help articles):
// headings, paragraphs, bulleted and numbered items and rules, with bold,
// italic, code and links inside a block. Enough for our own texts; it is not
// a general Markdown reader.

#include <QString>

#include <optional>
#include <vector>

namespace QMMarkdown {

struct Block {
    enum class Kind { heading, paragraph, bullet, numbered, rule };
    Kind kind = Kind::paragraph;
    int level = 0;  // heading level 1 to 6; the number of a numbered item
    QString text;   // the block's text with its inline marks still in it
    bool operator==(const Block&) const = default;
};

// The paragraph that stands in for a resource that cannot be read.
inline constexpr const char* missingResourceText = "The license text could not be loaded.";

// Resources larger than this are not read.
inline constexpr qint64 maxResourceBytes = 512 * 1024;

std::vector<Block> parse(const QString& markdown);

// The blocks of the Markdown resource with this name (":/Quillmere/<name>.md").
// A resource that is missing, too large or empty gives one paragraph,
// missingResourceText.
std::vector<Block> blocks(const QString& resource);

// The text of a resource of the application, none when it is missing or
// larger than maxResourceBytes.
std::optional<QString> resourceText(const QString& path);

// A block's inline marks as HTML: text is escaped; **bold**, *italic*,
// `code` and [label](address) become tags. Only http, https and mailto
// addresses become links; any other stays plain text.
QString inlineHTML(const QString& text);

// The blocks as one HTML document body (consecutive items form one list).
QString html(const std::vector<Block>& blocks);

// The blocks' text without marks, for searching.
QString plainText(const std::vector<Block>& blocks);

}  // namespace QMMarkdown
