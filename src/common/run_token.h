#pragma once
// This run of the program: a token of 16 lowercase hex digits, drawn at random the first time it
// is asked for and the same on every thread (a process made by fork() draws one of its own). The library keeps the tokens of the runs that may
// have left work under way (library_files/run_record.h), and a run writes its token into what an
// interruption could leave behind (an atomic replacement's temporary file, a session's staging
// folder, an audio import's journal), so that a later run can prove such a leftover its own
// before it touches it.
#include <string_view>

namespace marrowby_lib::common {

std::string_view run_token();

// 16 lowercase hex digits, the form of a run token.
bool is_run_token(std::string_view text);

}  // namespace marrowby_lib::common
