// SPDX-License-Identifier: MIT
// Drives the real hashpass binary through pipes, pseudo-terminals and a
// job-control parent, and asks the crypt library what it makes of the
// result: every part of the harness, for a test that uses several.
#ifndef HASHPASS_TESTS_HARNESS_H
#define HASHPASS_TESTS_HARNESS_H

#include "child.h"
#include "crypt_faults.h"
#include "hash_check.h"
#include "job_control.h"
#include "owned.h"
#include "piped.h"
#include "program_text.h"
#include "secrets.h"
#include "temp_folder.h"
#include "terminal.h"
#include "waits.h"

#endif
