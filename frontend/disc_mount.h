// The chosen disc in the CD-ROM drive, and what the launch learns from it: the disc's region
// (a PAL disc switches the console's frame timing) and the text-image guard's reference.
#pragma once

struct LaunchValues;

// Resets the drive with the disc to mount (none when there is none), then identifies the disc
// and arms the text-image guard. False after "Disc Could Not Be Mounted": the launch ends.
bool launch_mount_disc(LaunchValues& values);
