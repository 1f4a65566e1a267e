// The part of libcurl's interface the kit calls (downloads, the hosting
// service's HTTP session, URL parsing), defined in the application itself:
// each function opens libcurl on its first call and hands the call on. The
// window then starts without libcurl and the two dozen libraries it brings
// (TLS, Kerberos, LDAP, SSH, IDN...), which its first paint never uses; the
// first download or hosting request pays for loading them instead.
//
// These definitions are linked into the application's programs as object
// files, so they come before libcurl on the link line and the linker (which
// keeps only the shared libraries something still needs) leaves libcurl out.
// Where libcurl cannot be opened, every call fails as libcurl reports a
// failure: no handle, CURLE_FAILED_INIT, CURLUE_OUT_OF_MEMORY.

#include "LazyLibraries/QMLazyLibraries.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

void* library() {
    static void* handle = nullptr;
    static std::once_flag opened;
    std::call_once(opened, [] { handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL); });
    return handle;
}

// libcurl's own `name`, of the type of `ours` (the definition below that
// stands for it); null when libcurl or the function is missing.
template <typename Function>
Function* real(Function* ours, const char* name) {
    (void)ours;
    void* handle = library();
    return handle ? reinterpret_cast<Function*>(dlsym(handle, name)) : nullptr;
}

#define QM_CURL_REAL(name) static auto* const function = real(&::name, #name)

// Every function defined below.
constexpr const char* functions[] = {
    "curl_global_init",  "curl_easy_init",    "curl_easy_setopt",    "curl_easy_perform", "curl_easy_cleanup",
    "curl_easy_getinfo", "curl_easy_strerror", "curl_slist_append",  "curl_slist_free_all", "curl_url",
    "curl_url_cleanup",  "curl_url_set",       "curl_url_get",        "curl_free"};

}  // namespace

namespace qm::lazy {

#if defined(__x86_64__)
std::vector<std::string> unresolvedTrampolines();
#endif

std::vector<std::string> libraries() {
#if defined(__x86_64__)
    return {"libcurl.so.4", "libssl.so.3", "libcrypto.so.3", "libzip.so.4"};
#else
    return {"libcurl.so.4"};
#endif
}

std::vector<std::string> unresolved() {
    std::vector<std::string> names;
#if defined(__x86_64__)
    names = unresolvedTrampolines();
#endif
    for (const char* name : functions)
        if (!library() || !dlsym(library(), name)) names.emplace_back(name);
    return names;
}

}  // namespace qm::lazy

extern "C" {

CURLcode curl_global_init(long flags) {
    QM_CURL_REAL(curl_global_init);
    return function ? function(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    QM_CURL_REAL(curl_easy_init);
    return function ? function() : nullptr;
}

// The option's number tells the type of its one argument (a long, a pointer,
// a function pointer, a curl_off_t or a blob's pointer), as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    QM_CURL_REAL(curl_easy_setopt);
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_FAILED_INIT;
    if (!function) {
    } else if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = function(curl, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = function(curl, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = function(curl, option, va_arg(arguments, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = function(curl, option, va_arg(arguments, curl_off_t));
    } else {
        result = function(curl, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL* curl) {
    QM_CURL_REAL(curl_easy_perform);
    return function ? function(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    QM_CURL_REAL(curl_easy_cleanup);
    if (function) function(curl);
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    QM_CURL_REAL(curl_easy_getinfo);
    va_list arguments;
    va_start(arguments, info);
    void* answer = va_arg(arguments, void*);
    va_end(arguments);
    return function ? function(curl, info, answer) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    QM_CURL_REAL(curl_easy_strerror);
    return function ? function(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    QM_CURL_REAL(curl_slist_append);
    return function ? function(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    QM_CURL_REAL(curl_slist_free_all);
    if (function) function(list);
}

CURLU* curl_url(void) {
    QM_CURL_REAL(curl_url);
    return function ? function() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    QM_CURL_REAL(curl_url_cleanup);
    if (function) function(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    QM_CURL_REAL(curl_url_set);
    return function ? function(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    QM_CURL_REAL(curl_url_get);
    return function ? function(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* pointer) {
    QM_CURL_REAL(curl_free);
    if (function) function(pointer);
}

}  // extern "C"
