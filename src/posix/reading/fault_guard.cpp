// The one place where a fault is caught, and why that is safe.
//
// A SIGBUS handler, installed once for the run at the first guarded call,
// returns with siglongjmp to the point that ConsumeGuarded took just before
// the consumer's call, when and only when the guard is armed and the fault's
// address lies in the guarded mapping. A SIGBUS anywhere else (another
// address, the guard not armed, a signal sent by another process) gets the
// default action. SIGBUS is unblocked in each thread at its first guarded
// call: a parent may have started the tool with it blocked, a new thread
// starts with its creator's mask, and a fault whose signal is blocked kills
// the process, handler or not.
//
// Every thread has a guard of its own: the jump point, the armed flag and
// the guarded bytes are thread-local, and a fault raised by an access is
// delivered to the thread that made it, so a fault in one thread's mapping
// returns into that thread's own ConsumeGuarded and never into another's
// frame. Thread-local variables of the program itself are reached without
// a call or an allocation, so the handler may read them.
//
// What can be half-done when the signal arrives is all the scan's, and each
// piece of it is one of these:
//   - its searches over the mapping (pure functions over the bytes) and the
//     arithmetic on its own counters: nothing to undo;
//   - the sample of the data that the first block of a run gives it: copied
//     out of the block first and only then counted (a signal fence keeps
//     that order), so a copy cut short leaves the sample untaken, and the
//     next block takes it again;
//   - the append of a tail to the output buffer: copied in first and only
//     then counted (a signal fence again), so a copy cut short leaves bytes
//     past the counted end that the next append overwrites: a tail is in the
//     output whole or not at all;
//   - its progress (BlockConsumer::Finished): stored after each tail is
//     written and before it reads on, so it names exactly the bytes whose
//     tails are out; the entry goes on from there, read rather than mapped.
// The output buffer is written out only from its own bytes, never from the
// mapping, and nothing on the way holds a lock, an allocation or a stdio
// stream. siglongjmp restores the signal mask that sigsetjmp saved, with
// SIGBUS unblocked, so it is not left blocked by the handler.
#include "posix/reading/fault_guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

#include <pthread.h>

namespace {

thread_local sigjmp_buf fault_return;
thread_local volatile std::sig_atomic_t guard_armed = 0;
thread_local const char* volatile guarded_from = nullptr;
thread_local const char* volatile guarded_to = nullptr;
thread_local bool unblocked_here = false;  // SIGBUS unblocked in this thread
std::once_flag handler_installed;

void OnBusError(int signal_number, siginfo_t* info, void* /*context*/)
{
    const char* address = static_cast<const char*>(info->si_addr);
    // si_code > 0: raised by the kernel for an access, not sent by kill().
    if (guard_armed != 0 && info->si_code > 0 && address >= guarded_from && address < guarded_to) {
        guard_armed = 0;
        siglongjmp(fault_return, 1);
    }
    // Not ours: the default action. A fault of an instruction happens again
    // as soon as the handler returns; a signal sent is raised again, and
    // arrives once the handler has returned and unblocked it.
    std::signal(signal_number, SIG_DFL);
    if (info->si_code <= 0)
        std::raise(signal_number);
}

void InstallHandler()
{
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

void UnblockHere()
{
    sigset_t bus_error;
    sigemptyset(&bus_error);
    sigaddset(&bus_error, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus_error, nullptr);
    unblocked_here = true;
}

}  // namespace

void PrepareFaultGuard()
{
    std::call_once(handler_installed, InstallHandler);
    if (!unblocked_here)
        UnblockHere();
}

bool ConsumeGuarded(BlockConsumer& consumer, const char* data, std::size_t length, bool at_end,
                    const char* guarded_begin, const char* guarded_end, std::size_t* unfinished)
{
    PrepareFaultGuard();
    guarded_from = guarded_begin;
    guarded_to = guarded_end;
    if (sigsetjmp(fault_return, 1) != 0)
        return false;  // a guarded byte could not be had
    guard_armed = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *unfinished = consumer.Consume(data, length, at_end);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard_armed = 0;
    return true;
}
