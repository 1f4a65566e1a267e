/*
 * Reduces libcurl's many result codes to a few sentence endings for the user, and optionally
 * writes curl's own detail to standard error. The two are independent: the returned words depend
 * on the code, and for one code also on the handle, but not on the log text. The handle must
 * therefore still be alive when this is called.
 */
#include "Core/QMTransferFailure.hpp"

#include <cerrno>
#include <cstdio>

namespace qm::transfer {

std::string failureInWords(CURL* transfer, CURLcode code, const char* curlText, std::string_view logAs, bool log) {
    // The detailed error buffer is preferred over the general description of the code. Trailing
    // line feeds and spaces are cut, so that the entry stays one line with the line feed added
    // here. logAs is printed with an explicit length because a string_view need not end in a NUL.
    if (log) {
        std::string text = curlText && curlText[0] ? std::string(curlText) : std::string(curl_easy_strerror(code));
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        std::fprintf(stderr, "%s: %.*s: %s\n", program_invocation_short_name, static_cast<int>(logAs.size()),
                     logAs.data(), text.c_str());
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "its address couldn't be found.";
        case CURLE_COULDNT_CONNECT: return "it couldn't be connected to.";
        case CURLE_OPERATION_TIMEDOUT: return "it didn't answer in time.";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return "the connection to it broke off.";
        // Kept apart from CURLE_PARTIAL_FILE: here no byte of a reply came, there it began and
        // stopped short.
        case CURLE_GOT_NOTHING: return "it closed the connection without answering.";
        case CURLE_PARTIAL_FILE: return "the connection ended before its whole reply came.";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return "its certificate couldn't be verified.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        // This code concerns the local client certificate, so it belongs here and not under "its
        // certificate", which speaks of the peer's.
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED: return "the secure connection to it failed.";
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING: return "its reply couldn't be read.";
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Said of an address of another scheme, and of a reply that is no HTTP.
            long connections = 0;
            // A count above 0 proves that a connection was opened, so the trouble lies in the
            // reply. A null handle or a failed query falls back to the wording about the address.
            if (transfer && curl_easy_getinfo(transfer, CURLINFO_NUM_CONNECTS, &connections) == CURLE_OK &&
                connections > 0)
                return "its reply couldn't be read.";
            return "its address isn't a web address that can be reached.";
        }
        case CURLE_URL_MALFORMAT: return "its address isn't a web address that can be reached.";
        case CURLE_TOO_MANY_REDIRECTS: return "it sent too many redirects.";
        // Codes without a case of their own get this general ending, so a code added by a newer
        // libcurl still yields a sentence.
        default: return "the request to it failed.";
    }
}

}  // namespace qm::transfer
