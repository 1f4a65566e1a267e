#include "Services/Mail/QMMailHTMLSimplifier.hpp"

#include "Services/Mail/QMHTMLScan.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace {

constexpr auto npos = std::string_view::npos;

using qm::htmlscan::isSpace;
using qm::htmlscan::lower;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == ':' || c == '_' || c == '.'; }

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isVoid(std::string_view name) {
    return oneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
                        "source", "track", "wbr"});
}

// Elements whose content is text up to their own end tag.
bool isRawText(std::string_view name) {
    return oneOf(name, {"script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

bool isBlock(std::string_view name) {
    return oneOf(name, {"address", "article", "aside", "blockquote", "center", "dd", "details", "dialog", "dir",
                        "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
                        "h4", "h5", "h6", "header", "hr", "li", "main", "menu", "nav", "ol", "p", "pre", "section",
                        "summary", "table", "tr", "caption", "ul"});
}

bool isTablePart(std::string_view name) {
    return oneOf(name, {"table", "thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup", "col"});
}

bool isCell(std::string_view name) { return name == "td" || name == "th"; }

// One tag as written: its lower-case name, where it begins and ends (after
// its ">"), whether it closes itself ("<x/>"), and where its colspan value is.
struct Tag {
    std::string name;
    std::size_t begin = 0;
    std::size_t end = npos;  // npos: the text ends inside the tag
    bool selfClosing = false;
    std::size_t spanBegin = npos;
    std::size_t spanEnd = npos;
};

// Reads a tag from `begin` (its "<"); `nameAt` is where its name starts.
Tag readTag(std::string_view html, std::size_t begin, std::size_t nameAt) {
    Tag tag;
    tag.begin = begin;
    std::size_t i = nameAt;
    while (i < html.size() && isNameChar(html[i])) tag.name += lower(html[i++]);
    bool slash = false;
    while (i < html.size()) {
        const char c = html[i];
        if (isSpace(c) || c == '/') {
            slash = c == '/';
            ++i;
            continue;
        }
        if (c == '>') {
            tag.end = i + 1;
            tag.selfClosing = slash;
            return tag;
        }
        slash = false;
        // An attribute: its name, then maybe "=" and a value.
        const std::size_t nameBegin = i;
        if (html[i] == '=') ++i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
        std::string attribute;
        for (std::size_t k = nameBegin; k < i; ++k) attribute += lower(html[k]);
        std::size_t after = i;
        while (after < html.size() && isSpace(html[after])) ++after;
        if (after >= html.size() || html[after] != '=') continue;
        i = after + 1;
        while (i < html.size() && isSpace(html[i])) ++i;
        if (i >= html.size()) break;
        std::size_t valueBegin;
        std::size_t valueEnd;
        if (html[i] == '"' || html[i] == '\'') {
            const std::size_t close = html.find(html[i], i + 1);
            if (close == npos) break;
            valueBegin = i + 1;
            valueEnd = close;
            i = close + 1;
        } else {
            valueBegin = i;
            while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
            valueEnd = i;
        }
        if (attribute == "colspan") {
            tag.spanBegin = valueBegin;
            tag.spanEnd = valueEnd;
        }
    }
    tag.end = npos;
    return tag;
}

// The column span a value asks for: its leading digits, at least 1.
std::size_t spanOf(std::string_view value) {
    std::size_t span = 0;
    std::size_t i = 0;
    while (i < value.size() && isSpace(value[i])) ++i;
    for (; i < value.size() && isDigit(value[i]) && span < 100000; ++i) span = span * 10 + static_cast<std::size_t>(value[i] - '0');
    return std::max<std::size_t>(span, 1);
}

class Simplifier {
public:
    Simplifier(std::string_view html, const QMMailHTMLSimplifier::Limits& limits) : html_(html), limits_(limits) {
        result_.html.reserve(html.size() + html.size() / 8);
    }

    QMMailHTMLSimplifier::Result run() {
        std::size_t pos = 0;
        while (pos < html_.size() && !stopped_) {
            const std::size_t lt = html_.find('<', pos);
            text(html_.substr(pos, (lt == npos ? html_.size() : lt) - pos));
            if (lt == npos || stopped_) break;
            pos = markup(lt);
        }
        while (!open_.empty()) pop();
        result_.layoutWork = work();
        return std::move(result_);
    }

private:
    struct Open {
        std::string name;
        bool kept = false;
    };

    std::size_t work() const { return work_ + textBytes_ / QMMailHTMLSimplifier::textBytesPerUnit; }

    // The rest of the mail is left out: it is too long to lay out (`tooLong`
    // false: it nests too deeply).
    void stop(bool tooLong = true) {
        stopped_ = true;
        result_.shortened = true;
        (tooLong ? result_.tooLong : result_.nestedTooDeeply) = true;
    }

    void flatten(bool& reason) {
        result_.flattened = true;
        reason = true;
    }

    // How many more bytes of text fit in the budget after `extra` units.
    std::size_t textRoom(std::size_t extra = 0) const {
        if (work_ + extra > limits_.layoutBudget) return 0;
        const std::size_t bytes = (limits_.layoutBudget - work_ - extra + 1) * QMMailHTMLSimplifier::textBytesPerUnit - 1;
        return bytes > textBytes_ ? bytes - textBytes_ : 0;
    }

    // Text between tags, as long as the budget lasts.
    void text(std::string_view run) {
        if (run.empty()) return;
        const std::size_t room = textRoom();
        if (run.size() > room) {
            std::size_t cut = room;
            // Never within a character.
            while (cut > 0 && (static_cast<unsigned char>(run[cut]) & 0xC0) == 0x80) --cut;
            result_.html.append(run.substr(0, cut));
            textBytes_ += cut;
            stop();
            return;
        }
        result_.html.append(run);
        textBytes_ += run.size();
        if (std::any_of(run.begin(), run.end(), [](char c) { return !isSpace(c); })) textSinceBreak_ = true;
    }

    // Handles the markup at `lt` (a "<"); answers where reading goes on.
    std::size_t markup(std::size_t lt) {
        const std::string_view rest = html_.substr(lt);
        if (rest.size() < 2) {
            literalLessThan();
            return lt + 1;
        }
        if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = html_.find("-->", lt + 4);
            return end == npos ? html_.size() : end + 3;
        }
        const char next = rest[1];
        if (next == '!' || next == '?') {
            const std::size_t end = html_.find('>', lt);
            return end == npos ? html_.size() : end + 1;
        }
        if (next == '/') {
            if (rest.size() > 2 && isAlpha(rest[2])) {
                const Tag tag = readTag(html_, lt, lt + 2);
                if (tag.end == npos) return html_.size();
                endTag(tag.name);
                return tag.end;
            }
            const std::size_t end = html_.find('>', lt);
            return end == npos ? html_.size() : end + 1;
        }
        if (!isAlpha(next)) {
            literalLessThan();
            return lt + 1;
        }
        const Tag tag = readTag(html_, lt, lt + 1);
        if (tag.end == npos) return html_.size();  // a tag the text ends inside shows nothing
        return startTag(tag);
    }

    void literalLessThan() {
        if (textRoom() < 1) return stop();
        result_.html.append("&lt;");
        textBytes_ += 1;
    }

    // Answers where reading goes on.
    std::size_t startTag(const Tag& tag) {
        if (tags_ >= limits_.maxTags) {
            stop();
            return tag.begin;
        }
        ++tags_;
        const std::string& name = tag.name;
        if (name == "link") return tag.end;
        if (isRawText(name)) return rawTextElement(tag);

        closeImplied(name);
        const bool isVoidElement = isVoid(name) || tag.selfClosing;
        bool dropped = tablesFlattened_ && isTablePart(name);
        if (!dropped && name == "table") {
            dropped = keptTables_ >= limits_.maxTableDepth;
            if (dropped) result_.nestedTooDeeply = true;
        } else if (!dropped && isTablePart(name)) {
            for (auto it = open_.rbegin(); it != open_.rend(); ++it)
                if (it->name == "table") {
                    dropped = !it->kept;
                    break;
                }
        }
        std::size_t cost = QMMailHTMLSimplifier::elementWork;
        std::size_t cellCost = 0;
        std::string written(html_.substr(tag.begin, tag.end - tag.begin));
        if (!dropped && isCell(name)) {
            std::size_t span = 1;
            if (tag.spanBegin != npos) {
                span = spanOf(html_.substr(tag.spanBegin, tag.spanEnd - tag.spanBegin));
                if (span > limits_.maxColumnSpan) {
                    span = limits_.maxColumnSpan;
                    flatten(result_.spansNarrowed);
                    written = std::string(html_.substr(tag.begin, tag.spanBegin - tag.begin)) + std::to_string(span) +
                              std::string(html_.substr(tag.spanEnd, tag.end - tag.spanEnd));
                }
            }
            const std::size_t depth = std::max<std::size_t>(keptTables_, 1);
            cellCost = (QMMailHTMLSimplifier::cellWork << std::min<std::size_t>(depth - 1, 20)) * span;
            // Past the tables' share of the budget, tables are laid out no more.
            if (cellWork_ + cellCost > limits_.tableBudget) {
                flattenTables();
                dropped = true;
            }
        }
        if (!dropped && !isVoidElement && keptDepth_ >= limits_.maxDepth) {
            dropped = true;
            result_.nestedTooDeeply = true;
        }
        if (!isVoidElement && open_.size() >= limits_.maxOpenElements) {
            stop(false);
            return tag.begin;
        }
        if (dropped) {
            result_.flattened = true;
            if (!isVoidElement) push(name, false);
            // What is left of the dropped tag keeps the text apart: a space
            // for a cell, a line break for a block that follows some text.
            if (isCell(name))
                text(" ");
            else if (isBlock(name) && textSinceBreak_)
                lineBreak();
            return tag.end;
        }

        cost += cellCost;
        if (work() + cost > limits_.layoutBudget) {
            stop();
            return tag.begin;
        }
        cellWork_ += cellCost;
        work_ += cost;
        ++result_.elements;
        if (isVoidElement && !isVoid(name)) {
            // "<div/>": closed at once, written out in full.
            const std::size_t slash = written.rfind('/');
            result_.html.append(written.substr(0, slash)).append(">");
            result_.html.append("</").append(name).append(">");
            return tag.end;
        }
        result_.html.append(written);
        if (isVoidElement) return tag.end;
        push(name, true);
        ++keptDepth_;
        result_.depth = std::max(result_.depth, keptDepth_);
        if (name == "table") {
            ++keptTables_;
            result_.tableDepth = std::max(result_.tableDepth, keptTables_);
        }
        return tag.end;
    }

    void lineBreak() {
        if (work() + QMMailHTMLSimplifier::elementWork > limits_.layoutBudget) return stop();
        work_ += QMMailHTMLSimplifier::elementWork;
        ++result_.elements;
        result_.html.append("<br>");
        textSinceBreak_ = false;
    }

    // A style, title or similar element: its text up to its own end tag.
    std::size_t rawTextElement(const Tag& tag) {
        const std::string closing = "</" + tag.name;
        std::size_t contentEnd = tag.selfClosing ? tag.end : qm::htmlscan::find(html_, closing, tag.end);
        std::size_t after = html_.size();
        if (contentEnd == npos) {
            contentEnd = html_.size();
        } else if (!tag.selfClosing) {
            const std::size_t gt = html_.find('>', contentEnd);
            after = gt == npos ? html_.size() : gt + 1;
        } else {
            after = tag.end;
        }
        if (keptDepth_ >= limits_.maxDepth) {
            flatten(result_.nestedTooDeeply);
            return after;
        }
        const std::size_t length = contentEnd - tag.end;
        const std::size_t cost = QMMailHTMLSimplifier::elementWork;
        if (work() + cost > limits_.layoutBudget || length > textRoom(cost)) {
            stop();
            return tag.begin;
        }
        work_ += cost;
        textBytes_ += length;
        ++result_.elements;
        std::string_view start = html_.substr(tag.begin, tag.end - tag.begin);
        if (tag.selfClosing) start = start.substr(0, start.rfind('/'));
        result_.html.append(start);
        if (tag.selfClosing) result_.html.append(">");
        result_.html.append(html_.substr(tag.end, length));
        result_.html.append("</").append(tag.name).append(">");
        result_.depth = std::max(result_.depth, keptDepth_ + 1);
        return after;
    }

    // The end tags a start tag implies: a new list item closes the open one,
    // a new cell or row the open cell or row, a block the open paragraph.
    void closeImplied(const std::string& name) {
        if (isBlock(name) || name == "li" || name == "dd" || name == "dt")
            closeTo({"p"}, {"table", "td", "th", "caption", "button", "html", "template", "object", "marquee"});
        if (name == "li") closeTo({"li"}, {"ul", "ol", "menu", "table", "td", "th"});
        if (name == "dt" || name == "dd") closeTo({"dt", "dd"}, {"dl", "table", "td", "th"});
        if (name == "tr") closeTo({"tr"}, {"table", "thead", "tbody", "tfoot"});
        if (isCell(name)) closeTo({"td", "th"}, {"tr", "table"});
        if (name == "thead" || name == "tbody" || name == "tfoot") closeTo({"thead", "tbody", "tfoot"}, {"table"});
        if (name == "option" || name == "optgroup") closeTo({"option"}, {"select", "datalist", "optgroup"});
        if (name == "optgroup") closeTo({"optgroup"}, {"select"});
    }

    // Closes the nearest open element named in `names` unless an element
    // named in `boundary` is open inside it.
    void closeTo(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> boundary) {
        if (std::none_of(names.begin(), names.end(), [&](std::string_view name) { return isOpen(name); })) return;
        for (std::size_t i = open_.size(); i-- > 0;) {
            if (oneOf(open_[i].name, names)) {
                while (open_.size() > i) pop();
                return;
            }
            if (oneOf(open_[i].name, boundary)) return;
        }
    }

    // An end tag closes its element and all opened inside it; one that
    // matches nothing open (within its table) is dropped.
    void endTag(const std::string& name) {
        if (name == "link") return;
        if (isTablePart(name))
            closeTo({name}, {"table"});
        else
            closeTo({name}, {"table", "td", "th", "caption", "html", "template"});
    }

    bool isOpen(std::string_view name) const {
        const auto it = openCounts_.find(std::string(name));
        return it != openCounts_.end() && it->second > 0;
    }

    void push(const std::string& name, bool kept) {
        open_.push_back({name, kept});
        ++openCounts_[name];
    }

    // The tables' share of the budget is spent: the tables open are closed,
    // and every table part from here on is dropped.
    void flattenTables() {
        tablesFlattened_ = true;
        flatten(result_.tablesTooLarge);
        while (keptTables_ > 0) pop();
    }

    void pop() {
        const Open top = std::move(open_.back());
        open_.pop_back();
        --openCounts_[top.name];
        if (!top.kept) return;
        result_.html.append("</").append(top.name).append(">");
        --keptDepth_;
        if (top.name == "table") --keptTables_;
    }

    std::string_view html_;
    const QMMailHTMLSimplifier::Limits& limits_;
    QMMailHTMLSimplifier::Result result_;
    std::vector<Open> open_;
    // How many elements of each name are open.
    std::unordered_map<std::string, int> openCounts_;
    std::size_t keptDepth_ = 0;
    std::size_t keptTables_ = 0;
    std::size_t tags_ = 0;
    std::size_t work_ = 0;
    std::size_t cellWork_ = 0;
    bool tablesFlattened_ = false;
    std::size_t textBytes_ = 0;
    bool stopped_ = false;
    // Text was written since the last line break a dropped block left.
    bool textSinceBreak_ = false;
};

}  // namespace

QMMailHTMLSimplifier::Result QMMailHTMLSimplifier::simplify(std::string_view html, const Limits& limits) {
    return Simplifier(html, limits).run();
}
