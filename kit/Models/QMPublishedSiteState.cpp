/*
 * Turns a site state into its display label; a kind outside the enumerators reads the same as
 * unknown, and failureMessage is not included.
 */
#include "Models/QMPublishedSiteState.hpp"

std::string QMPublishedSiteState::label() const {
    switch (kind) {
        case Case::failed: return "Failed";
        case Case::live: return "Live";
        case Case::building: return "Deploying";
        case Case::notDeployed: return "Not deployed";
        case Case::notFound: return "Not on Nimbrost";
        case Case::unknown: return "Status unavailable";
    }
    return "Status unavailable";
}
