// The POP3 agent's threads: the main thread queues a job per local user
// with remote accounts every POP3_AGENT_RUN_INTERVAL seconds; the workers
// (MAX_POP3AGENT_THREADS) take them one at a time (pop3agent.h).
#include "access/pop3agent/pop3agent.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/server.h"
#include "core/server_config.h"
#include "core/store.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

namespace {

struct Job {
  std::string key;  // user@domain, lower case
  UserInfo *user;
  std::vector<Pop3AgentAccount> accounts;
};

// Keys compared ignoring case (they are kept in lower case).
struct Agent {
  std::mutex mutex;
  std::condition_variable wake;  // a job came, or the stop
  std::deque<Job> queue;
  std::set<std::string> keys;  // queued or running
  bool stop = false;
  std::thread main;
  std::vector<std::thread> workers;
};

Agent *g_agent = nullptr;

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

void process_user(Job &job) {
  log_module(LOG_MOD_POP3AGENT, 0, LOG_LOWLEVEL, 1031, "start to process pop3agent (UserAccount:%s)",
             job.key.c_str());
  for (const Pop3AgentAccount &a : job.accounts) {
    {
      std::lock_guard<std::mutex> lock(g_agent->mutex);
      if (g_agent->stop) break;
    }
    log_module(LOG_MOD_POP3AGENT, 0, LOG_LOWLEVEL, 1032,
               "start to process pop3agent item (UserAccount:%s,Server:%s,User:%s)",
               job.key.c_str(), a.server.c_str(), a.username.c_str());
    (void)pop3agent_fetch_account(job.user, a);
  }
  log_module(LOG_MOD_POP3AGENT, 0, LOG_LOWLEVEL, 1033, "end process pop3agent (UserAccount:%s)",
             job.key.c_str());
}

void worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(g_agent->mutex);
      g_agent->wake.wait(lock, [] { return g_agent->stop || !g_agent->queue.empty(); });
      if (g_agent->stop) return;
      job = std::move(g_agent->queue.front());
      g_agent->queue.pop_front();
    }
    process_user(job);
    user_info_free(job.user);
    std::lock_guard<std::mutex> lock(g_agent->mutex);
    g_agent->keys.erase(job.key);
  }
}

// The names of the subdirectories of dir.
std::vector<std::string> subdirectories(const std::string &dir) {
  std::vector<std::string> out;
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  if (!find) {
    err_clear();
    return out;
  }
  do {
    if (std::strcmp(name, ".") && std::strcmp(name, "..") && Sys_x_FindIsDir(find))
      out.push_back(name);
  } while (Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return out;
}

void main_thread() {
  err_clear();
  log_module(LOG_MOD_POP3AGENT, 0, LOG_MESSAGE, 1000, "POP3 Agent started");
  for (;;) {
    int interval = server_config()->pop3.agent_run_interval;
    if (interval >= 1) (void)pop3agent_queue_all_users();
    int wait = interval >= 1 ? interval : 60;
    std::unique_lock<std::mutex> lock(g_agent->mutex);
    if (g_agent->wake.wait_for(lock, std::chrono::seconds(wait), [] { return g_agent->stop; }))
      break;
  }
  log_module(LOG_MOD_POP3AGENT, 0, LOG_MESSAGE, 1001, "POP3 Agent stopped");
}

}  // namespace

int pop3agent_queue_all_users() {
  if (!g_agent) return 0;
  int queued = 0;
  for (const StoreRoot &root : store_roots()) {
    for (const std::string &domain : subdirectories(root.dir)) {
      for (const std::string &name : subdirectories(root.dir + domain)) {
        std::string key = lower(name + "@" + domain);
        {
          std::lock_guard<std::mutex> lock(g_agent->mutex);
          if (g_agent->stop) return queued;
          if (g_agent->keys.count(key)) continue;
        }
        std::vector<Pop3AgentAccount> accounts =
            pop3agent_load_config(domain.c_str(), name.c_str());
        if (accounts.empty()) continue;
        UserInfo *user = user_lookup(domain.c_str(), name.c_str(), 0);
        if (!user) {
          err_clear();
          continue;
        }
        log_module(LOG_MOD_POP3AGENT, 0, LOG_LOWLEVEL, 1030,
                   "add pop3 remote pop3agent to threadpool server(UserAccount:%s)", key.c_str());
        std::lock_guard<std::mutex> lock(g_agent->mutex);
        g_agent->keys.insert(key);
        g_agent->queue.push_back({key, user, std::move(accounts)});
        g_agent->wake.notify_all();
        ++queued;
      }
    }
  }
  return queued;
}

int pop3agent_module_start() {
  if (g_agent) return 0;
  g_agent = new Agent;
  int count = std::clamp(server_config()->pop3.max_pop3agent_threads, 1, 1024);
  try {
    for (int i = 0; i < count; ++i) g_agent->workers.emplace_back(worker);
    g_agent->main = std::thread(main_thread);
  } catch (const std::system_error &) {
    log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1012,
               "fail to create queue process thread for POP3 Agent");
    pop3agent_module_stop();
    return err_fail(ERR_MEMORY, "pop3 agent threads");
  }
  return 0;
}

void pop3agent_module_stop() {
  if (!g_agent) return;
  {
    std::lock_guard<std::mutex> lock(g_agent->mutex);
    g_agent->stop = true;
  }
  g_agent->wake.notify_all();
  if (g_agent->main.joinable()) g_agent->main.join();
  for (std::thread &t : g_agent->workers)
    if (t.joinable()) t.join();
  for (Job &job : g_agent->queue) user_info_free(job.user);
  delete g_agent;
  g_agent = nullptr;
}
