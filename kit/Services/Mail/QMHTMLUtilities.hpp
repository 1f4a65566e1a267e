#pragma once

// Clean-up of a caught message's HTML before the mail reader shows it.
//
// This is not a complete sanitiser: it removes what would run in a page that
// allowed scripts, and the reader's page must still load no remote content
// and run no script (an unquoted handler value, a script element without a
// closing tag and javascript: links stay).

#include <string>
#include <string_view>

struct QMHTMLUtilities {
    // Removes, in this order and ignoring letter case: every script element
    // from its opening tag to the nearest closing tag; every attribute whose
    // name begins with "on" with a double-quoted value, together with the
    // white space before it; the same with a single-quoted value. Runs in
    // time linear in the text.
    static std::string sanitizeHTML(std::string_view html);
};
