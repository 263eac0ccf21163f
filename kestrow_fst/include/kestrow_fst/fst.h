// The transducer package in one include: errors, the builder, the reader, streams, unions and Map.
#pragma once

#include "kestrow_fst/inner_map.h"
#include "kestrow_fst/raw/automaton.h"
#include "kestrow_fst/raw/build.h"
#include "kestrow_fst/raw/error.h"
#include "kestrow_fst/raw/fst.h"
#include "kestrow_fst/raw/ops.h"
#include "kestrow_fst/raw/stream.h"
#include "kestrow_fst/raw/streamer.h"
