#pragma once

// What a migration import did: one line per project and per database.

#include "Core/Json.hpp"
#include "Core/QMUUID.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

struct QMMigrationReport {
    struct Line {
        enum class Outcome { done, attention, skipped, failed };

        Line() = default;
        Line(QMUUID id, std::string subject, std::string detail, Outcome outcome)
            : id(id), subject(std::move(subject)), detail(std::move(detail)), outcome(outcome) {}
        // A line of its own: a fresh id every time, so that two lines with the
        // same texts are still two lines.
        Line(std::string subject, std::string detail, Outcome outcome)
            : Line(QMUUID::random(), std::move(subject), std::move(detail), outcome) {}

        QMUUID id;
        std::string subject;  // the project's or database's name
        std::string detail;   // what happened, in a sentence
        Outcome outcome = Outcome::done;

        bool operator==(const Line&) const = default;
    };

    std::vector<Line> projects;
    std::vector<Line> databases;
    std::map<QMUUID, QMUUID> projectIDMap;  // archive project id -> local project id
    bool domainsNeedRouting = false;

    bool operator==(const QMMigrationReport&) const = default;
};

QM_JSON_ENUM(QMMigrationReport::Line::Outcome, {QMMigrationReport::Line::Outcome::done, "done"},
             {QMMigrationReport::Line::Outcome::attention, "attention"},
             {QMMigrationReport::Line::Outcome::skipped, "skipped"},
             {QMMigrationReport::Line::Outcome::failed, "failed"})
QM_JSON_FIELDS(QMMigrationReport::Line, QM_FIELD(QMMigrationReport::Line, id),
               QM_FIELD(QMMigrationReport::Line, subject), QM_FIELD(QMMigrationReport::Line, detail),
               QM_FIELD(QMMigrationReport::Line, outcome))
QM_JSON_FIELDS(QMMigrationReport, QM_FIELD(QMMigrationReport, projects), QM_FIELD(QMMigrationReport, databases),
               QM_FIELD(QMMigrationReport, projectIDMap), QM_FIELD(QMMigrationReport, domainsNeedRouting))
