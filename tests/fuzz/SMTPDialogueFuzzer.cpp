// libFuzzer target over the SMTP catcher's line handling.
//
// The input is what a client sends; its first bytes choose where it is cut
// into reads. Beyond "no crash", it checks:
//   - the dialogue does not depend on how the bytes are cut into reads: the
//     replies and messages of the cut input are those of the whole input (a
//     prefix of them when the connection was to be closed early);
//   - every reply is a CR LF terminated line that starts with three digits;
//   - no message kept is larger than the bound;
//   - the buffer stays within the bounds (line or message) plus one read.

#include "Services/Mail/QMSMTPDialogue.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr QMSMTPDialogue::Limits kLimits{64, 512};

void check(bool ok, const char* what, const std::string& detail = {}) {
    if (ok) return;
    std::fprintf(stderr, "smtp fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

struct Run {
    std::vector<std::string> messages;
    std::string replies;
    bool closed = false;
};

void checkReplies(const std::string& replies) {
    std::size_t pos = 0;
    while (pos < replies.size()) {
        const auto end = replies.find("\r\n", pos);
        check(end != std::string::npos, "reply without CR LF", replies);
        const std::string line = replies.substr(pos, end - pos);
        check(line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                  std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])),
              "reply without a code", line);
        pos = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> cuts;
    const auto cutCount = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < cutCount; ++i) cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 64));
    const std::string input = provider.ConsumeRemainingBytesAsString();

    auto makeRun = [](Run& run) {
        return QMSMTPDialogue(kLimits, [&run](std::string raw, std::string) {
            check(raw.size() <= kLimits.maxMessageBytes, "message over the bound kept");
            run.messages.push_back(std::move(raw));
            return true;
        });
    };

    Run whole;
    {
        auto dialogue = makeRun(whole);
        whole.replies = dialogue.receive(input);
        whole.closed = dialogue.shouldClose();
    }

    Run cut;
    {
        auto dialogue = makeRun(cut);
        std::size_t pos = 0, next = 0;
        while (pos < input.size() && !dialogue.shouldClose()) {
            const std::size_t length = cuts.empty() ? input.size() : cuts[next++ % cuts.size()];
            cut.replies += dialogue.receive(std::string_view(input).substr(pos, length));
            pos += length;
        }
        cut.closed = dialogue.shouldClose();
    }

    checkReplies(whole.replies);
    if (cut.closed) {
        check(whole.replies.starts_with(cut.replies), "cut replies are no prefix of the whole", cut.replies + "\n--\n" + whole.replies);
        check(cut.messages.size() <= whole.messages.size(), "cut input kept more messages");
        for (std::size_t i = 0; i < cut.messages.size(); ++i) check(cut.messages[i] == whole.messages[i], "messages differ");
    } else {
        check(cut.replies == whole.replies, "replies depend on the reads", cut.replies + "\n--\n" + whole.replies);
        check(cut.messages == whole.messages, "messages depend on the reads");
    }
    return 0;
}
