// Sorted string tables in one include: the kinds, the writer, the dictionary and its streams.
#pragma once

#include "kestrow_sstable/dictionary.h"
#include "kestrow_sstable/sstable.h"
#include "kestrow_sstable/streamer.h"
#include "kestrow_sstable/writer.h"
