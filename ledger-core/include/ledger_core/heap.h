#pragma once

namespace ledger_core {

// Lets the C library's allocator back the heap with transparent huge pages. A ledger's model is
// hundreds of thousands of small objects made in one go; with 4 KiB pages every new page of them
// costs a page fault, which on virtual machines is most of a load's time. The allocator reads
// this setting only when a program starts, so a program that is not started with it yet is
// started again, the same program with the same arguments and the setting added to its
// environment ("GLIBC_TUNABLES"). A setting the caller gave already is kept as it is; when the
// restart fails the program simply goes on without it. Call first thing in `main`, before any
// thread exists.
void use_huge_pages_for_heap(char** argv);

}  // namespace ledger_core
