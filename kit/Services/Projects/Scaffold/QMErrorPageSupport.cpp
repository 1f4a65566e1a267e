/*
 * Supplies the two texts behind a new project's error pages: a constant holding complete Swift
 * source, and a function that builds one HTML page around three inserted texts. The two meet when
 * the generated project runs. The Swift code catches an error thrown further down the chain, picks
 * a template by status code and renders it with a code, a reason and a sitekey; the built pages
 * are those templates, so placeholders in them must use the names of that context. Nothing here
 * touches the disk or keeps state.
 */
#include "Services/Projects/Scaffold/QMErrorPageSupport.hpp"

namespace QMErrorPageSupport {

// The raw literal lets the Swift quotes stand unescaped; it ends at a closing parenthesis followed
// by swift and a quote, so the Swift text must not contain that sequence. The constant has
// external linkage because the header included above declares it extern: a const at namespace
// scope is otherwise private to its source file, and users elsewhere would fail to link. The
// template names returned in the text, 404, 500 and error, must match the file names under which
// the pages are written.
const std::string_view middlewareSource = R"swift(import Vapor

/// Renders branded HTML error pages for browser requests and falls back to
/// Vapor's JSON error shape for API and form requests. Registered first in the
/// middleware stack (see configure.swift) so it catches not-found from routing
/// and file serving. Templates: 404.leaf, 500.leaf and error.leaf.
struct ErrorPageMiddleware: AsyncMiddleware {
    func respond(to request: Request, chainingTo next: any AsyncResponder) async throws -> Response {
        do {
            return try await next.respond(to: request)
        } catch {
            // Abort errors carry their status and reason; anything else
            // thrown by a route is an internal error with a generic reason, so
            // that no internal detail reaches the visitor.
            let status: HTTPResponseStatus
            let reason: String
            if let abort = error as? AbortError {
                status = abort.status
                reason = abort.reason
            } else {
                status = .internalServerError
                reason = "Something went wrong."
            }

            // Only an Accept entry of text/html counts as a browser. Type and
            // subtype are compared field by field, ignoring case: comparing
            // whole media types would treat the */* wildcard that HTTP
            // libraries send by default as a browser, and API clients would
            // then get HTML.
            let wantsHTML = request.headers.accept.contains { entry in
                entry.mediaType.type.lowercased() == "text"
                    && entry.mediaType.subType.lowercased() == "html"
            }

            if wantsHTML {
                let context = ErrorContext(
                    code: Int(status.code),
                    reason: reason,
                    turnstileSitekey: Environment.get("TURNSTILE_SITEKEY") ?? ""
                )
                // Pinned to the EventLoopFuture overload of render:
                // toolchains 6.2 and 6.3 resolve the async and future
                // overloads differently, and only the future one compiles the
                // same way on both.
                let rendering: EventLoopFuture<View> = request.view.render(Self.template(for: status), context)
                if let view = try? await rendering.get() {
                    let response = Response(status: status, body: .init(buffer: view.data))
                    response.headers.contentType = .html
                    return response
                }
            }

            // Not a browser, or the page could not be rendered: the JSON shape.
            let response = Response(status: status)
            try? response.content.encode(ErrorPayload(reason: reason), as: .json)
            return response
        }
    }

    /// The template for a status: 404 renders 404.leaf, any code from 500 to
    /// 599 renders 500.leaf, and everything else renders error.leaf.
    private static func template(for status: HTTPResponseStatus) -> String {
        switch status.code {
        case 404: return "404"
        case 500...599: return "500"
        default: return "error"
        }
    }

    /// What the error templates render: #(code), #(reason), the sitekey.
    private struct ErrorContext: Content {
        let code: Int
        let reason: String
        // A form in the global footer is on the error pages too; with
        // Turnstile on, its widget needs the sitekey.
        let turnstileSitekey: String
    }

    /// Reads as Vapor's JSON error: {"error": true, "reason": "…"}.
    private struct ErrorPayload: Content {
        var error = true
        let reason: String
    }
})swift";

// Joins fixed markup and the three texts in page order, without escaping HTML or Leaf signs, so
// callers pass text that is already fit for markup. A codeLabel of Error #(code) reaches the file
// unchanged and becomes Error 403 when Leaf renders it with code 403.
std::string standaloneErrorLeaf(std::string_view codeLabel, std::string_view title, std::string_view message) {
    std::string page;
    page += "<!DOCTYPE html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"robots\" content=\"noindex\">\n"
            "<title>";
    // First of two uses of the title: here it names the browser tab, further down it is the
    // heading. Tags inside it would show as plain characters here.
    page += title;
    // The styles stand in the page itself, so showing it needs no second request that could fail
    // as well.
    page += "</title>\n"
            "<style>\n"
            "    :root { color-scheme: light dark; }\n"
            "    * { box-sizing: border-box; }\n"
            "    body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;\n"
            "        font-family: -apple-system, BlinkMacSystemFont, \"SF Pro Text\", system-ui, sans-serif;\n"
            "        background: #ffffff; color: #1a171e; }\n"
            "    main { text-align: center; padding: 96px 24px; max-width: 560px; }\n"
            "    .code { font-size: 13px; letter-spacing: .12em; text-transform: uppercase; font-weight: 600;\n"
            "        color: #C2410C; margin: 0 0 14px; }\n"
            "    h1 { font-size: clamp(1.9rem, 5vw, 2.6rem); line-height: 1.1; margin: 0 0 12px; }\n"
            "    p.msg { opacity: .7; font-size: 1.05rem; margin: 0 0 30px; }\n"
            "    a.home { display: inline-block; padding: 11px 22px; border-radius: 11px; text-decoration: none;\n"
            "        background: #C2410C; color: #ffffff; font-weight: 600; }\n"
            "    @media (prefers-color-scheme: dark) { body { background: #121010; color: #F3EEE8; } .code { color: #FF7A4D; } }\n"
            "</style>\n"
            "</head>\n"
            "<body>\n"
            "    <main>\n"
            "        <p class=\"code\">";
    page += codeLabel;
    page += "</p>\n"
            "        <h1>";
    page += title;
    page += "</h1>\n"
            "        <p class=\"msg\">";
    // For the general page this is #(reason), which Leaf fills with the reason the middleware
    // chose.
    page += message;
    page += "</p>\n"
            "        <a class=\"home\" href=\"/\">Back to home</a>\n"
            "    </main>\n"
            "</body>\n"
            "</html>";
    // The text ends at the closing html tag, without a line feed.
    return page;
}

}  // namespace QMErrorPageSupport
