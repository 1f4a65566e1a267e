/*
 * Replaces a login that an imported database can't keep. ownLogin returns the record untouched
 * unless needsOwnLogin objects; freshLogin then sets name and password together from randomHex.
 */
#include "Services/Migration/QMMigrationLogin.hpp"

#include "Core/QMUUID.hpp"

bool QMMigrationLogin::needsOwnLogin(const QMDatabase& record, const QMMigrationDatabaseHost& host) {
    return !record.username || record.username->empty() || host.isAdministratorLogin(record.type, *record.username);
}

QMDatabase QMMigrationLogin::ownLogin(const QMDatabase& record, const QMMigrationDatabaseHost& host) {
    if (!needsOwnLogin(record, host)) return record;
    return freshLogin(record);
}

QMDatabase QMMigrationLogin::freshLogin(const QMDatabase& record) {
    QMDatabase out = record;
    out.username = "qm_" + randomHex(12);
    out.password = randomHex(32);
    return out;
}

std::string QMMigrationLogin::randomHex(std::size_t digits) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // One identifier yields 14 usable bytes, or 28 digits, so a 12-digit name needs one and a
    // 32-digit password needs two.
    while (out.size() < digits) {
        // The random bits of a version 4 identifier (the version and variant bits left out).
        const auto bytes = QMUUID::random().bytes();
        for (std::size_t i = 0; i < bytes.size() && out.size() < digits; ++i) {
            if (i == 6 || i == 8) continue;
            out += hex[bytes[i] >> 4];
            // Tested again between the two halves of a byte, so that an odd count ends exactly.
            if (out.size() < digits) out += hex[bytes[i] & 0x0F];
        }
    }
    return out;
}
