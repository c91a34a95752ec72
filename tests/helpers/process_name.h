// Renaming the calling process, as the process list shows it.
#pragma once

// False where a process cannot rename itself (Windows names a process after its file).
bool RenameThisProcess(const char* name);
