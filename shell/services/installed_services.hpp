#pragma once
// The page services that an application installs as shell plug-ins beside the key-value store
// (shell/services/store/store.hpp): dialogs, process control, the file system, system
// information and page fetching. Each is a table of commands; a command that its table does not
// hold yet is answered with the one not-offered text of the bridge.

#include "shell/services/dialog/dialog_service.hpp"
#include "shell/services/fs/fs_service.hpp"
#include "shell/services/http/http_service.hpp"
#include "shell/services/os/os_service.hpp"
#include "shell/services/process/process_service.hpp"
