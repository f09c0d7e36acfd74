// The background compile job as the code provider reaches it.
#pragma once

// 1 when a compile command is configured.
int autocompile_configured();
// 1 when a run was started.
int autocompile_request();
// 1 while a run is in progress.
int autocompile_busy();
// Main thread, once per host frame: commits what the job published and finishes its run.
void autocompile_poll_main();
