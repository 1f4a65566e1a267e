// The functions of OpenSSL and libzip that the kit calls (the proxy's and
// the hosting client's TLS, the local certificate authority, archives),
// defined in the application itself as trampolines: each jumps through a slot
// that first points at a resolver, which opens the function's library on the
// first call and puts the real function in the slot. The window then starts
// without libssl, libcrypto (which libzip needs too) and libzip, whose binding
// and relocation is the largest part of a start's dynamic loading; the first
// TLS connection, certificate or archive pays for loading them instead. Where
// the application runs its services itself, that is their start, on the kit
// thread.
//
// These definitions are linked into the application's programs as object
// files, ahead of the libraries on the link line, so the linker (which keeps
// only the shared libraries something still needs) leaves them out. A
// function the kit calls that is not listed here binds to its library as
// usual, which then loads at start again; the list below is what the kit
// calls. A trampoline only moves the call on, with its arguments untouched,
// so it needs no knowledge of any signature (x86-64 System V only).
//
// Without the library every call ends the program with a message: nothing in
// the application can do without the function it asked for.

#include "LazyLibraries/QMLazyLibraries.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

// Each function: its index, the library it is in (see libraryNames) and its name.
// A function missing here binds at start, and one its library does not export
// fails on first use: app/cmake/QMCheckLazyLibraries.cmake checks both each time
// the program is linked.
#define QM_LAZY_FUNCTIONS(X) \
    X(0, 0, BIO_clear_flags) \
    X(1, 0, BIO_ctrl) \
    X(2, 0, BIO_ctrl_pending) \
    X(3, 0, BIO_free) \
    X(4, 0, BIO_get_data) \
    X(5, 0, BIO_get_new_index) \
    X(6, 0, BIO_meth_new) \
    X(7, 0, BIO_meth_set_create) \
    X(8, 0, BIO_meth_set_ctrl) \
    X(9, 0, BIO_meth_set_read) \
    X(10, 0, BIO_meth_set_write) \
    X(11, 0, BIO_new) \
    X(12, 0, BIO_new_bio_pair) \
    X(13, 0, BIO_new_mem_buf) \
    X(14, 0, BIO_read) \
    X(15, 0, BIO_set_data) \
    X(16, 0, BIO_set_flags) \
    X(17, 0, BIO_set_init) \
    X(18, 0, BIO_test_flags) \
    X(19, 0, BIO_write) \
    X(20, 0, CRYPTO_free) \
    X(21, 0, CRYPTO_memcmp) \
    X(22, 0, ERR_clear_error) \
    X(23, 0, ERR_get_error) \
    X(24, 0, ERR_lib_error_string) \
    X(25, 0, ERR_peek_error) \
    X(26, 0, ERR_reason_error_string) \
    X(27, 0, EVP_DigestFinal_ex) \
    X(28, 0, EVP_DigestInit_ex) \
    X(29, 0, EVP_DigestUpdate) \
    X(30, 0, EVP_MAC_CTX_free) \
    X(31, 0, EVP_MAC_CTX_new) \
    X(32, 0, EVP_MAC_fetch) \
    X(33, 0, EVP_MAC_final) \
    X(34, 0, EVP_MAC_free) \
    X(35, 0, EVP_MAC_init) \
    X(36, 0, EVP_MAC_update) \
    X(37, 0, EVP_MD_CTX_free) \
    X(38, 0, EVP_MD_CTX_new) \
    X(39, 0, EVP_PKEY_free) \
    X(40, 0, EVP_sha256) \
    X(41, 0, OPENSSL_sk_num) \
    X(42, 0, OPENSSL_sk_pop_free) \
    X(43, 0, OPENSSL_sk_value) \
    X(44, 0, OSSL_PARAM_construct_end) \
    X(45, 0, OSSL_PARAM_construct_utf8_string) \
    X(46, 0, PKCS12_free) \
    X(47, 0, PKCS12_parse) \
    X(48, 0, PKCS12_verify_mac) \
    X(49, 0, RAND_bytes) \
    X(50, 0, SHA256) \
    X(51, 0, SSL_CTX_check_private_key) \
    X(52, 0, SSL_CTX_ctrl) \
    X(53, 0, SSL_CTX_free) \
    X(54, 0, SSL_CTX_get_default_passwd_cb_userdata) \
    X(55, 0, SSL_CTX_get_ex_data) \
    X(56, 0, SSL_CTX_get_verify_callback) \
    X(57, 0, SSL_CTX_new) \
    X(58, 0, SSL_CTX_set_default_passwd_cb_userdata) \
    X(59, 0, SSL_CTX_set_default_verify_paths) \
    X(60, 0, SSL_CTX_set_ex_data) \
    X(61, 0, SSL_CTX_set_options) \
    X(62, 0, SSL_CTX_set_verify) \
    X(63, 0, SSL_CTX_use_PrivateKey) \
    X(64, 0, SSL_CTX_use_certificate) \
    X(65, 0, SSL_accept) \
    X(66, 0, SSL_connect) \
    X(67, 0, SSL_ctrl) \
    X(68, 0, SSL_do_handshake) \
    X(69, 0, SSL_free) \
    X(70, 0, SSL_get_error) \
    X(71, 0, SSL_get_ex_data) \
    X(72, 0, SSL_get_ex_data_X509_STORE_CTX_idx) \
    X(73, 0, SSL_get_shutdown) \
    X(74, 0, SSL_get_verify_callback) \
    X(75, 0, SSL_get_verify_mode) \
    X(76, 0, SSL_has_pending) \
    X(77, 0, SSL_new) \
    X(78, 0, SSL_read) \
    X(79, 0, SSL_read_ex) \
    X(80, 0, SSL_set_accept_state) \
    X(81, 0, SSL_set_bio) \
    X(82, 0, SSL_set_ex_data) \
    X(83, 0, SSL_set_read_ahead) \
    X(84, 0, SSL_set_verify) \
    X(85, 0, SSL_shutdown) \
    X(86, 0, SSL_write) \
    X(87, 0, SSL_write_ex) \
    X(88, 0, TLS_client_method) \
    X(89, 0, TLS_method) \
    X(90, 0, TLS_server_method) \
    X(91, 0, X509_STORE_CTX_get_current_cert) \
    X(92, 0, X509_STORE_CTX_get_error_depth) \
    X(93, 0, X509_STORE_CTX_get_ex_data) \
    X(94, 0, X509_check_host) \
    X(95, 0, X509_check_ip_asc) \
    X(96, 0, X509_free) \
    X(97, 0, d2i_PKCS12_bio) \
    X(98, 0, d2i_X509) \
    X(99, 1, zip_close) \
    X(100, 1, zip_dir_add) \
    X(101, 1, zip_discard) \
    X(102, 1, zip_error_code_zip) \
    X(103, 1, zip_error_fini) \
    X(104, 1, zip_error_init_with_code) \
    X(105, 1, zip_error_strerror) \
    X(106, 1, zip_fclose) \
    X(107, 1, zip_file_add) \
    X(108, 1, zip_file_get_external_attributes) \
    X(109, 1, zip_file_set_external_attributes) \
    X(110, 1, zip_fopen_index) \
    X(111, 1, zip_fread) \
    X(112, 1, zip_get_error) \
    X(113, 1, zip_get_name) \
    X(114, 1, zip_get_num_entries) \
    X(115, 1, zip_name_locate) \
    X(116, 1, zip_open) \
    X(117, 1, zip_source_buffer) \
    X(118, 1, zip_source_file) \
    X(119, 1, zip_source_free) \
    X(120, 1, zip_stat_index) \
    X(121, 1, zip_stat_init) \
    X(122, 1, zip_strerror)

namespace {

constexpr const char* libraryNames[] = {"libssl.so.3", "libzip.so.4"};

struct Function {
    unsigned library;
    const char* name;
};

constexpr Function functions[] = {
#define QM_LAZY_FUNCTION(index, library, name) {library, #name},
    QM_LAZY_FUNCTIONS(QM_LAZY_FUNCTION)
#undef QM_LAZY_FUNCTION
};

}  // namespace

// The slots the trampolines jump through, first at each function's resolver.
extern "C" void* qm_lazy_slots[];

// Called by the resolvers with the function's index; answers the real function.
extern "C" __attribute__((used, visibility("hidden"))) void* qm_lazy_resolve(unsigned index) {
    const auto& wanted = functions[index];
    // dlopen is idempotent; no lock of ours is held while it runs the
    // libraries' initialisers, which may call through a trampoline.
    static std::atomic<void*> opened[std::size(libraryNames)];
    void* handle = opened[wanted.library].load(std::memory_order_acquire);
    if (!handle) {
        handle = dlopen(libraryNames[wanted.library], RTLD_NOW | RTLD_LOCAL);
        opened[wanted.library].store(handle, std::memory_order_release);
    }
    // Looked up in the library and what it loaded (libssl: libcrypto), never
    // in the global scope, where this program's trampoline comes first.
    void* function = handle ? dlsym(handle, wanted.name) : nullptr;
    if (!function) {
        const char* error = dlerror();
        std::fprintf(stderr, "Quillmere: %s could not be loaded from %s: %s\n", wanted.name,
                     libraryNames[wanted.library], error ? error : "the library is missing");
        std::abort();
    }
    __atomic_store_n(&qm_lazy_slots[index], function, __ATOMIC_RELEASE);
    return function;
}

namespace qm::lazy {

// Each function looked up as its resolver does, without calling it.
std::vector<std::string> unresolvedTrampolines() {
    std::vector<std::string> names;
    for (const auto& function : functions) {
        void* handle = dlopen(libraryNames[function.library], RTLD_NOW | RTLD_LOCAL);
        if (!handle || !dlsym(handle, function.name)) names.emplace_back(function.name);
    }
    return names;
}

}  // namespace qm::lazy

// The trampoline of `name`, and its resolver, which hands its index to the
// common part in %r11 (a register no argument is passed in).
#define QM_LAZY_TRAMPOLINE(index, library, name)                              \
    ".globl " #name "\n"                                                \
    ".type " #name ", @function\n"                                      \
    ".p2align 4\n" #name ":\n"                                          \
    "    jmp *qm_lazy_slots+8*" #index "(%rip)\n"                    \
    ".size " #name ", .-" #name "\n"                                    \
    "qm_lazy_resolve_" #index ":\n"                                  \
    "    movl $" #index ", %r11d\n"                                     \
    "    jmp qm_lazy_resolve_common\n"
#define QM_LAZY_SLOT(index, library, name) "    .quad qm_lazy_resolve_" #index "\n"

// The common part keeps every register an argument may be in (and %al, the
// vector count of a variadic call), asks for the function, restores them and
// jumps to it: the function returns straight to the trampoline's caller.
__asm__(
    ".text\n"
    QM_LAZY_FUNCTIONS(QM_LAZY_TRAMPOLINE)
    ".p2align 4\n"
    "qm_lazy_resolve_common:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    pushq %rdi\n"
    "    pushq %rsi\n"
    "    pushq %rdx\n"
    "    pushq %rcx\n"
    "    pushq %r8\n"
    "    pushq %r9\n"
    "    pushq %rax\n"
    "    subq $136, %rsp\n"
    "    movdqu %xmm0, 0(%rsp)\n"
    "    movdqu %xmm1, 16(%rsp)\n"
    "    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n"
    "    movdqu %xmm4, 64(%rsp)\n"
    "    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n"
    "    movdqu %xmm7, 112(%rsp)\n"
    "    movl %r11d, %edi\n"
    "    call qm_lazy_resolve\n"
    "    movq %rax, %r11\n"
    "    movdqu 0(%rsp), %xmm0\n"
    "    movdqu 16(%rsp), %xmm1\n"
    "    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n"
    "    movdqu 64(%rsp), %xmm4\n"
    "    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n"
    "    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n"
    "    popq %rax\n"
    "    popq %r9\n"
    "    popq %r8\n"
    "    popq %rcx\n"
    "    popq %rdx\n"
    "    popq %rsi\n"
    "    popq %rdi\n"
    "    popq %rbp\n"
    "    jmp *%r11\n"
    ".data\n"
    ".p2align 3\n"
    ".globl qm_lazy_slots\n"
    ".hidden qm_lazy_slots\n"
    "qm_lazy_slots:\n"
    QM_LAZY_FUNCTIONS(QM_LAZY_SLOT)
    ".text\n");
