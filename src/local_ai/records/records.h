// All records of the local language models: generation, pool wire and model management.
#pragma once

#include "local_ai/records/generation.h"
#include "local_ai/records/models.h"
#include "local_ai/records/pool_wire.h"
