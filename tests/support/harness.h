// SPDX-License-Identifier: MIT
// Drives the real hashpass binary through pipes, pseudo-terminals, a
// job-control parent, real shells and strace, and asks the crypt library
// what it makes of the result: every part of the harness, the one include a
// test needs.
#ifndef HASHPASS_TESTS_HARNESS_H
#define HASHPASS_TESTS_HARNESS_H

#include "child.h"
#include "crypt_faults.h"
#include "hash_check.h"
#include "injected_signal.h"
#include "job_control.h"
#include "owned.h"
#include "piped.h"
#include "program_text.h"
#include "row_name.h"
#include "secrets.h"
#include "shell.h"
#include "temp_folder.h"
#include "terminal.h"
#include "waits.h"

#endif
