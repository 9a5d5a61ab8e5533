// The generation request as the engine reads it: the conversation or plain prompt, sampling
// settings, stop strings, an optional JSON schema the output must follow, and the context asked for.
#pragma once

#include "local_ai/records/generation.h"
