#pragma once

// Ejecting a mounted volume: its block device is looked up in the mount table
// and handed to `udisksctl unmount`, then `udisksctl power-off` (which only
// drives that can be powered off accept; its failure is not an eject failure).
// Runs through QProcess in the GUI event loop; nothing blocks.

#include "Core/Async.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct QMVolumeEject {
    struct Outcome {
        bool ejected = false;
        std::string error;  // why not, when not
    };

    // The mounted-from device of the file system mounted at `mountPoint`,
    // from the text of a mountinfo file; none when it is not a mount point or
    // not a device.
    static std::optional<std::string> blockDevice(std::string_view mountInfo, const std::filesystem::path& mountPoint);

    // Unmounts and powers off the volume at `mountPoint`, on the GUI thread.
    // The mount table is read from `mountInfoPath`.
    static qm::async<Outcome> eject(std::filesystem::path mountPoint,
                                    std::filesystem::path mountInfoPath = "/proc/self/mountinfo");
};
