#pragma once

// Mail as local projects send it, for the mail views' tests: a plain message,
// an HTML message with an inline image, a multipart message with
// attachments, and a sender that delivers raw messages over SMTP with curl;
// and the pieces hostile mails are made of.

#include "QMTestSupport.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qmtest::mail {

// A small PNG of the given size, in one colour.
inline std::string png(int width, int height, QColor color = QColor(194, 65, 12)) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// `text` `times` over: the markup of deeply nested or very long mails.
inline std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

inline std::string base64(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toBase64().toStdString();
}

inline std::string plain(const std::string& subject) {
    return "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nSubject: " + subject +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYour order ships today.\r\n";
}

// An HTML welcome with a text part, an inline logo (cid:logo@shop) and links.
inline std::string html(const std::string& subject, const std::string& body) {
    return "From: Shop <shop@example.test>\r\nTo: dev@example.test\r\nCc: boss@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
           "--rel\r\nContent-Type: multipart/alternative; boundary=alt\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nWelcome aboard (text)\r\n"
           "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           body +
           "\r\n--alt--\r\n"
           "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@shop>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(png(24, 12)) + "\r\n--rel--\r\n";
}

// Two attachments: a report whose suggested name carries a folder and a
// control character, and an empty file.
inline std::string withAttachments(const std::string& subject) {
    return "From: Reports <reports@example.test>\r\nTo: dev@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mix\r\n\r\n"
           "--mix\r\nContent-Type: text/plain\r\n\r\nThe monthly report is attached.\r\n"
           "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename=\"=?utf-8?q?..=2Freports=2FQ3=07_summary.pdf?=\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64("%PDF-1.4 report") +
           "\r\n--mix\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"empty.csv\"\r\n\r\n"
           "\r\n--mix--\r\n";
}

// Delivers a raw message to the catcher on 127.0.0.1:port with curl.
inline bool send(const std::filesystem::path& folder, std::int64_t port, const std::string& raw) {
    static int sent = 0;
    auto file = folder / ("outgoing-" + std::to_string(++sent) + ".eml");
    qmtest::writeFile(file, raw);
    auto command = "curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(port) +
                   " --mail-from shop@example.test --mail-rcpt dev@example.test --upload-file '" + file.string() + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace qmtest::mail
