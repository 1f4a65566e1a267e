/*
 * Turns Markdown resources into a flat list of blocks, and blocks into HTML or searchable plain
 * text. The work has two stages: parse() splits lines into blocks and leaves the inline marks in
 * their text, then inlineHTML() reads those marks when html() runs, while plainText() strips them.
 * Lists are not blocks of their own; html() infers them from neighbouring items.
 */
#include "Models/Help/QMMarkdown.hpp"

#include "Models/Help/QMResources.hpp"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace QMMarkdown {

namespace {

bool isRule(const QString& trimmed) {
    // The back-reference wants the same character throughout: "- - -" is a rule, "-*-" is not.
    static const QRegularExpression rule(QStringLiteral("^([-*_])( *\\1){2,} *$"));
    return rule.match(trimmed).hasMatch();
}

}  // namespace

std::vector<Block> parse(const QString& markdown) {
    // The lazy second group leaves closing hashes to the third: "## Mail ##" gives level 2 and
    // "Mail".
    static const QRegularExpression heading(QStringLiteral("^(#{1,6})\\s+(.*?)(\\s+#+)?\\s*$"));
    static const QRegularExpression bullet(QStringLiteral("^[-*+]\\s+(.*)$"));
    // Nine digits at most keep the number within an int.
    static const QRegularExpression numbered(QStringLiteral("^(\\d{1,9})[.)]\\s+(.*)$"));

    std::vector<Block> out;
    bool open = false;  // the last block still takes continuation lines
    auto start = [&](Block::Kind kind, int level, const QString& text) {
        out.push_back(Block{kind, level, text.trimmed()});
        open = kind == Block::Kind::paragraph || kind == Block::Kind::bullet || kind == Block::Kind::numbered;
    };

    QString text = markdown;
    // Must come before the lone "\r" is replaced, or each "\r\n" would become two line ends and
    // the blank line between them would split paragraphs.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty()) {
            // The next plain line starts a new paragraph instead of joining the block above.
            open = false;
            continue;
        }
        // Tested before bullets, because "- - -" also fits the bullet pattern.
        if (isRule(trimmed)) {
            start(Block::Kind::rule, 0, QString());
            continue;
        }
        if (auto m = heading.match(trimmed); m.hasMatch()) {
            start(Block::Kind::heading, int(m.capturedLength(1)), m.captured(2));
            open = false;
            continue;
        }
        if (auto m = bullet.match(trimmed); m.hasMatch()) {
            start(Block::Kind::bullet, 0, m.captured(1));
            continue;
        }
        if (auto m = numbered.match(trimmed); m.hasMatch()) {
            // For a numbered item the level holds its number: "3. Start" gives level 3.
            start(Block::Kind::numbered, m.captured(1).toInt(), m.captured(2));
            continue;
        }
        if (open) {
            out.back().text += QLatin1Char(' ') + trimmed;
            continue;
        }
        start(Block::Kind::paragraph, 0, trimmed);
    }
    return out;
}

std::optional<QString> resourceText(const QString& path) {
    QMResources::ensureLoaded();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxResourceBytes) return std::nullopt;
    // Asks for one byte over the limit, so that content longer than the reported size is noticed
    // and refused rather than cut.
    const QByteArray bytes = file.read(maxResourceBytes + 1);
    if (bytes.size() > maxResourceBytes) return std::nullopt;
    return QString::fromUtf8(bytes);
}

std::vector<Block> blocks(const QString& resource) {
    std::vector<Block> parsed;
    if (auto text = resourceText(QMResources::markdownPath(resource))) parsed = parse(*text);
    // Covers a resource without content as well as one that cannot be read; callers get at least
    // one block.
    if (parsed.empty()) parsed.push_back(Block{Block::Kind::paragraph, 0, QString::fromUtf8(missingResourceText)});
    return parsed;
}

namespace {

QString escaped(QChar c) {
    switch (c.unicode()) {
    case '&': return QStringLiteral("&amp;");
    case '<': return QStringLiteral("&lt;");
    case '>': return QStringLiteral("&gt;");
    case '"': return QStringLiteral("&quot;");
    default: return QString(c);
    }
}

bool isLinkable(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // A relative address has an empty scheme and so is not linkable.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                             scheme == QLatin1String("mailto"));
}

}  // namespace

QString inlineHTML(const QString& text) {
    QString out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        // The escaped character is written and skipped here, so it cannot open a mark. Before any
        // other character the backslash itself is printed.
        if (c == QLatin1Char('\\') && i + 1 < n && QStringLiteral("\\`*[]()_#").contains(text[i + 1])) {
            out += escaped(text[++i]);
            continue;
        }
        if (c == QLatin1Char('`')) {
            const qsizetype end = text.indexOf(QLatin1Char('`'), i + 1);
            // Without a closing backtick the search gives -1 and the backtick is printed as it
            // stands. Text inside code is escaped but its marks are not read.
            if (end > i) {
                out += QStringLiteral("<code>") + text.mid(i + 1, end - i - 1).toHtmlEscaped() + QStringLiteral("</code>");
                i = end;
                continue;
            }
        }
        // Tested before the single asterisk, which cannot match a doubled one.
        if (c == QLatin1Char('*') && i + 1 < n && text[i + 1] == QLatin1Char('*')) {
            const qsizetype end = text.indexOf(QStringLiteral("**"), i + 2);
            if (end > i + 2) {
                out += QStringLiteral("<b>") + inlineHTML(text.mid(i + 2, end - i - 2)) + QStringLiteral("</b>");
                // Stops on the second closing asterisk, and the loop steps past it: in "**ab**"
                // the end is 4, i becomes 5 and reading goes on at 6.
                i = end + 1;
                continue;
            }
        }
        // An asterisk followed by a space stays literal, as in "2 * 3".
        if (c == QLatin1Char('*') && i + 1 < n && !text[i + 1].isSpace()) {
            const qsizetype end = text.indexOf(QLatin1Char('*'), i + 1);
            if (end > i + 1) {
                out += QStringLiteral("<i>") + inlineHTML(text.mid(i + 1, end - i - 1)) + QStringLiteral("</i>");
                i = end;
                continue;
            }
        }
        if (c == QLatin1Char('[')) {
            const qsizetype close = text.indexOf(QStringLiteral("]("), i + 1);
            // The address ends at the first ")" after "](".
            const qsizetype end = close < 0 ? -1 : text.indexOf(QLatin1Char(')'), close + 2);
            if (close > i && end > close) {
                const QString label = text.mid(i + 1, close - i - 1);
                const QString address = text.mid(close + 2, end - close - 2).trimmed();
                // An address of another kind is dropped and its label stays as plain formatted
                // text.
                if (isLinkable(address))
                    out += QStringLiteral("<a href=\"") + QUrl(address).toString(QUrl::FullyEncoded).toHtmlEscaped() +
                           QStringLiteral("\">") + inlineHTML(label) + QStringLiteral("</a>");
                else
                    out += inlineHTML(label);
                i = end;
                continue;
            }
        }
        out += escaped(c);
    }
    return out;
}

QString html(const std::vector<Block>& blocks) {
    QString out;
    const Block* previous = nullptr;
    auto closeList = [&] {
        if (!previous) return;
        if (previous->kind == Block::Kind::bullet) out += QStringLiteral("</ul>");
        if (previous->kind == Block::Kind::numbered) out += QStringLiteral("</ol>");
    };
    for (const Block& block : blocks) {
        // Adjacent items of one kind share a list, so two bullets and a paragraph give one "ul"
        // with two "li", closed before the "p".
        const bool continuesList = previous && previous->kind == block.kind &&
                                   (block.kind == Block::Kind::bullet || block.kind == Block::Kind::numbered);
        if (!continuesList) closeList();
        switch (block.kind) {
        case Block::Kind::heading: {
            // parse() yields 1 to 6; the clamp keeps the tag valid for blocks made elsewhere.
            const QString tag = QStringLiteral("h%1").arg(std::clamp(block.level, 1, 6));
            // Both arguments go in at once, so a "%1" within the heading's own text is left alone.
            out += QStringLiteral("<%1>%2</%1>").arg(tag, inlineHTML(block.text));
            break;
        }
        case Block::Kind::paragraph: out += QStringLiteral("<p>") + inlineHTML(block.text) + QStringLiteral("</p>"); break;
        case Block::Kind::bullet:
            if (!continuesList) out += QStringLiteral("<ul>");
            out += QStringLiteral("<li>") + inlineHTML(block.text) + QStringLiteral("</li>");
            break;
        case Block::Kind::numbered:
            // Only the first item's number counts: items 3 and 7 are shown as 3 and 4.
            if (!continuesList) out += QStringLiteral("<ol start=\"%1\">").arg(block.level);
            out += QStringLiteral("<li>") + inlineHTML(block.text) + QStringLiteral("</li>");
            break;
        case Block::Kind::rule: out += QStringLiteral("<hr/>"); break;
        }
        previous = &block;
    }
    // Closes a list that runs to the last block, which no later block would close.
    closeList();
    return out;
}

QString plainText(const std::vector<Block>& blocks) {
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    static const QRegularExpression marks(QStringLiteral("[*`\\\\]"));
    QStringList parts;
    for (const Block& block : blocks) {
        QString text = block.text;
        // Links go first, while their brackets are whole: "See [mail](address)" becomes "See
        // mail".
        text.replace(link, QStringLiteral("\\1"));
        text.remove(marks);
        // Rules have no text and so leave no empty line.
        if (!text.isEmpty()) parts << text;
    }
    return parts.join(QLatin1Char('\n'));
}

}  // namespace QMMarkdown
