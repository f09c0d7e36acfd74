// The chosen disc in the CD-ROM drive, and what the launch learns from it: the disc's region
// (a PAL disc switches the console's frame timing) and the text-image guard's reference.
#pragma once

#include <string>

struct LaunchValues;

// Resets the drive with the disc to mount (none when there is none), then identifies the disc
// and arms the text-image guard. False after "Disc Could Not Be Mounted": the launch ends.
bool launch_mount_disc(LaunchValues& values);

// The netplay branch's look at the chosen disc: identified against the game's netplay
// expectations; `verified` when the policy passed with a fingerprint to offer the peer (which the
// lobby is told). `reason`: why the policy failed, empty when it gave none.
struct NetplayDiscCheck {
    bool policy_ok = false;
    bool verified = false;
    std::string reason;
};
NetplayDiscCheck launch_netplay_disc_check(const LaunchValues& values);
