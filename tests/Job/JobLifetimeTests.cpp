// The application may let go of its job, terminal or device inside any of
// the job's callbacks and handlers: the job holds itself for the whole call
// and reaches the others only through weak references. Run under the
// sanitizer build, these catch any use of freed memory.

#include "Job/JobTestSupport.hpp"
#include "Support/RunQueue.hpp"
#include "Terminal/TerminalAccess.hpp"

#include <zelcora/ZelcoraDevice.hpp>

#include "simulator/DeviceSimulator.hpp"

#include <gtest/gtest.h>

namespace zelcora {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using simulator::DeviceSimulator;
using simulator::Script;

enum class Owner { job, terminal, device };
enum class Moment { statusChange, progress, startHandler, refusedStart, cancelHandler };

const char* nameOf(Owner owner) {
    switch (owner) {
        case Owner::job: return "job";
        case Owner::terminal: return "terminal";
        case Owner::device: return "device";
    }
    return "";
}

const char* nameOf(Moment moment) {
    switch (moment) {
        case Moment::statusChange: return "onStatusChange";
        case Moment::progress: return "onEvent";
        case Moment::startHandler: return "the start's handler";
        case Moment::refusedStart: return "a refused start's handler";
        case Moment::cancelHandler: return "the cancel's handler";
    }
    return "";
}

// A device signed in by JWT on the simulator, with the terminal that came
// with the login held by the application alone.
struct Session {
    explicit Session(DeviceSimulator& simulator)
        : device(ZelcoraDevice::create(simulator.address(), simulator.port(), std::nullopt)) {
        EXPECT_TRUE(connectAndWait(*device));
        std::optional<AuthResult<AuthenticationObjects>> login;
        device->login(LoginMethod::jwt("jwt-omar"), true, 30, 2.0,
                      [&](AuthResult<AuthenticationObjects> result) { login.emplace(std::move(result)); });
        EXPECT_TRUE(runUntil([&] { return login.has_value(); }));
        if (login && *login) terminal = (*login)->terminal();
        device->clearTerminal();
        job = terminal ? terminal->purchase("JOB-1", "INV-1", 10, true, false, true, 60, 2.0) : nullptr;
    }

    void release(Owner owner) {
        released = true;
        switch (owner) {
            case Owner::job: job.reset(); break;
            case Owner::terminal: terminal.reset(); break;
            case Owner::device: device.reset(); break;
        }
    }

    std::shared_ptr<ZelcoraDevice> device;
    std::shared_ptr<ZelcoraTerminal> terminal;
    std::shared_ptr<PurchaseJob> job;
    bool released = false;
    bool answered = false;
};

TEST(JobLifetime, TheApplicationMayLetGoInsideEveryCallback) {
    DeviceSimulator simulator;
    simulator.script("purchase", Script{}.withEvents({"reading"}).after(20ms));
    for (Owner owner : {Owner::job, Owner::terminal, Owner::device}) {
        for (Moment moment : {Moment::statusChange, Moment::progress, Moment::startHandler, Moment::refusedStart,
                              Moment::cancelHandler}) {
            SCOPED_TRACE(std::string(nameOf(owner)) + " released in " + nameOf(moment));
            drain();
            Session session(simulator);
            ASSERT_TRUE(session.job);
            PurchaseJob& job = *session.job;
            auto releaseOnce = [&session, owner] {
                if (!session.released) session.release(owner);
            };
            if (moment == Moment::statusChange) job.onStatusChange = [releaseOnce](JobStatus) { releaseOnce(); };
            if (moment == Moment::progress) job.onEvent = [releaseOnce](ReadingProgress) { releaseOnce(); };
            if (moment == Moment::refusedStart) internal::Access<ZelcoraTerminal>::markDisconnected(*session.terminal);

            const bool answersStart = moment == Moment::startHandler || moment == Moment::refusedStart;
            job.start([&session, releaseOnce, answersStart](PurchaseJob::StartResult) {
                session.answered = true;
                if (answersStart) releaseOnce();
            });
            if (moment == Moment::cancelHandler) {
                job.cancel([&session, releaseOnce](PurchaseJob::CancelResult) {
                    session.answered = true;
                    releaseOnce();
                });
            }
            if (moment == Moment::refusedStart) {
                // Answered, and let go of, before start returned.
                EXPECT_TRUE(session.released);
            }
            EXPECT_TRUE(runUntil([&] { return session.released; }, 3s));
            // Whatever was still under way ends without touching what went.
            runFor(mainQueue(), 30ms);
        }
    }
}

}  // namespace
}  // namespace zelcora
