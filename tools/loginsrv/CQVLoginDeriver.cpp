/*
 * Runs queued password checks on one worker and picks the next by rank, then by turns among
 * address groups. Submit puts a check into m_waiting; Next takes it out and notes its group in
 * m_running; Derive verifies it with no lock held; Finish files it in m_done, where TakeDone
 * collects it. A check displaced from a full queue goes straight to m_done, marked refused.
 */
#include "CQVLoginDeriver.h"
#include "qvOsLock.h"

#include <algorithm>
#include <system_error>

namespace {

// Overwrites the characters first, since clear() alone just sets the length to zero.
void Wipe(std::string& s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

} // namespace

bool CQVLoginDeriver::Start(std::function<void()> wake)
{
    // Joins a former worker first: assigning to a std::thread that is still joinable would end the
    // process.
    Stop();
    m_wake = std::move(wake);
    {
        CQVMutexGuard g(m_lock);
        m_stop = false;
    }
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    m_bRunning = true;
    return true;
}

void CQVLoginDeriver::Stop()
{
    m_bRunning = false; // new checks are derived at once from here on
    {
        // Set under the lock, so the worker cannot miss the notification between testing its
        // condition and falling asleep.
        CQVMutexGuard g(m_lock);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    CQVMutexGuard g(m_lock);
    for (Check& c : m_waiting)
        Wipe(c.pass);
    m_waiting.clear();
    m_done.clear();
    m_running.clear();
    m_served.clear();
}

uint32_t CQVLoginDeriver::HeldBy(const std::string& group) const
{
    // The check being derived counts as well: with 7 waiting and 1 running, a group has its full
    // 8.
    const auto sameGroup = [&](const Check& c) { return c.group == group; };
    return static_cast<uint32_t>(std::count_if(m_waiting.begin(), m_waiting.end(), sameGroup) +
                                 std::count(m_running.begin(), m_running.end(), group));
}

CQVLoginDeriver::Admit CQVLoginDeriver::Submit(Check check)
{
    CQVMutexGuard g(m_lock);
    Admit admit = kQueued;
    // The group's share is tested first, so a group at its limit cannot displace another's check.
    // Displace changes the queue and is reached only when all places are taken.
    if (HeldBy(check.group) >= kPerGroup)
        admit = kGroupBusy;
    else if (m_waiting.size() + m_running.size() >= kQueueMax && !Displace(check.rank))
        admit = kFull;
    if (admit != kQueued) {
        Wipe(check.pass);
        return admit;
    }
    m_waiting.push_back(std::move(check));
    g.Unlock();
    m_cv.notify_one();
    return kQueued;
}

bool CQVLoginDeriver::Displace(uint32_t rank)
{
    // The newest of the highest rank: m_waiting is in arrival order.
    auto victim = m_waiting.end();
    // With waiting ranks 3, 1, 3 and a newcomer of rank 0, the third goes: ">=" prefers the later
    // of equals. A newcomer of rank 3 displaces nothing.
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (it->rank > rank && (victim == m_waiting.end() || it->rank >= victim->rank))
            victim = it;
    if (victim == m_waiting.end())
        return false;
    Check out = std::move(*victim);
    m_waiting.erase(victim);
    Wipe(out.pass);
    out.refused = true;
    m_done.push_back(std::move(out));
    return true;
}

void CQVLoginDeriver::Blame(const std::string& group, const std::string& user)
{
    CQVMutexGuard g(m_lock);
    // Bits are only added, so a rank never falls while its check waits. Ranks were set at Submit
    // and would otherwise miss this failure.
    for (Check& c : m_waiting) {
        if (c.group == group)
            c.rank |= kGroupBlamed;
        if (c.user == user)
            c.rank |= kUserBlamed;
    }
}

std::vector<CQVLoginDeriver::Check> CQVLoginDeriver::TakeDone()
{
    CQVMutexGuard g(m_lock);
    std::vector<Check> done;
    done.swap(m_done);
    return done;
}

uint32_t CQVLoginDeriver::Pending()
{
    CQVMutexGuard g(m_lock);
    return static_cast<uint32_t>(m_waiting.size() + m_running.size() + m_done.size());
}

bool CQVLoginDeriver::Next(Check* out)
{
    if (m_waiting.empty())
        return false;
    // A group without a recorded turn counts as 0 and goes before those served, whose turns start
    // at 1.
    const auto turnOf = [this](const Check& c) QV_REQUIRES(m_lock) {
        auto it = m_served.find(c.group);
        return it == m_served.end() ? uint64_t(0) : it->second;
    };
    // The waiting checks are in arrival order: the first of the smallest
    // (rank, last turn) wins.
    auto best = m_waiting.begin();
    // At equal rank, a group last served at turn 3 goes before one served at turn 5. The strict
    // "<" keeps the oldest check on a tie.
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (std::pair(it->rank, turnOf(*it)) < std::pair(best->rank, turnOf(*best)))
            best = it;
    *out = std::move(*best);
    m_waiting.erase(best);
    m_running.push_back(out->group);
    m_served[out->group] = ++m_uTurn;
    return true;
}

void CQVLoginDeriver::Derive(Check& check) const
{
    // Only derived checks come here: a digest-secret account is checked by
    // the service itself (it needs the link's session values).
    check.ok = m_accounts.Verify(check.account, check.pass, [](const QVBytes&) { return false; });
    Wipe(check.pass);
}

void CQVLoginDeriver::Finish(Check&& check)
{
    CQVMutexGuard g(m_lock);
    auto it = std::find(m_running.begin(), m_running.end(), check.group);
    if (it != m_running.end())
        m_running.erase(it);
    // Forgetting groups that hold no checks also keeps the map from growing with each address
    // seen.
    if (HeldBy(check.group) == 0)
        m_served.erase(check.group); // its turns start afresh
    m_done.push_back(std::move(check));
}

bool CQVLoginDeriver::RunOne()
{
    Check check;
    {
        CQVMutexGuard g(m_lock);
        if (!Next(&check))
            return false;
    }
    Derive(check);
    Finish(std::move(check));
    return true;
}

void CQVLoginDeriver::Run()
{
    for (;;) {
        Check check;
        {
            CQVMutexGuard g(m_lock);
            g.Wait(m_cv, [this]() QV_REQUIRES(m_lock) { return m_stop || !m_waiting.empty(); });
            // Tested before the queue, so a stop does not wait for the remaining checks; Stop
            // wipes their passwords.
            if (m_stop)
                return;
            Next(&check);
        }
        Derive(check);
        // Filed before the wake call, so that whoever it wakes finds the result in m_done.
        Finish(std::move(check));
        if (m_wake)
            m_wake();
    }
}
