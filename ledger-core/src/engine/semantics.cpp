#include "ledger_core/engine/semantics.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <unordered_map>

#include "incremental_analysis.h"
#include "ledger_core/domain.h"
#include "ledger_core/pages.h"
#include "ledger_core/share_out.h"

namespace ledger_core::engine::semantics {

using model::Diagnostic;
using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

using AccountId = std::uint32_t;

// Dense ids for account names. Names arrive as interned texts, so one name mostly comes with one
// pointer: a table keyed by (pointer, size) answers those without hashing the text, and only a
// pointer not seen before is looked up by content.
class AccountIds {
 public:
  AccountIds() : slots_(1024) {}

  AccountId id(std::string_view name) {
    if (name.data() == nullptr) return by_content(name);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(name.data()) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.data == name.data() && s.size == name.size()) return s.id;
      if (s.data == nullptr) break;
    }
    AccountId id = by_content(name);
    if (2 * (used_ + 1) > slots_.size()) grow();
    place(Slot{name.data(), name.size(), id});
    ++used_;
    return id;
  }

  std::string_view name(AccountId id) const { return names_[id]; }
  std::size_t size() const { return names_.size(); }

 private:
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    AccountId id = 0;
  };

  static std::size_t slot_of(const char* p) {
    auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v ^ (v >> 17)) * 0x9E3779B97F4A7C15ULL >> 20);
  }

  AccountId by_content(std::string_view name) {
    auto [it, inserted] = by_name_.try_emplace(name, static_cast<AccountId>(names_.size()));
    if (inserted) names_.push_back(name);
    return it->second;
  }

  void place(const Slot& slot) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(slot.data) & mask;
    while (slots_[i].data != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.data != nullptr) place(s);
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::unordered_map<std::string_view, AccountId> by_name_;
  std::vector<std::string_view> names_;
};

struct BalanceAssertion {
  std::string_view account;
  std::string_view currency;
  Decimal amount;
  std::uint32_t file = 0;
  AccountId id = 0;
  std::size_t index = 0;
  std::optional<Decimal> tolerance;
  Date date;
  std::uint32_t line = 0;
};

struct PadDirective {
  std::string_view account;
  std::string_view source_account;
  std::uint32_t file = 0;
  AccountId id = 0;
  AccountId source_id = 0;
  std::size_t index = 0;
  Date date;
  std::uint32_t line = 0;
};

struct CloseRecord {
  Date date;
  std::uint32_t file = 0;
  std::uint32_t line = 0;
};

// Amounts are copied, not pointed to: the list is walked in date order, and a pointer into each
// transaction's postings would cost a cache miss per step.
using DatedAmount = std::pair<Date, Decimal>;

// Sorts by date, keeping the order of equal dates. The postings of one account come file after
// file, each file mostly in date order: the sorted runs are found and merged, which costs little
// more than one pass when there are few of them.
// Work on postings (summing them, sorting them) is shared with helper threads only when each gets
// at least this many postings, and among this many helpers at most.
constexpr std::size_t kPostingsPerThread = 50000;
constexpr std::size_t kMaxHelpers = 7;

void sort_by_date(std::vector<DatedAmount>& list) {
  const auto by_date = [](const DatedAmount& x, const DatedAmount& y) { return x.first < y.first; };
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].first < list[i - 1].first) starts.push_back(i);
  if (starts.size() == 1) return;
  if (starts.size() > 64) {
    std::stable_sort(list.begin(), list.end(), by_date);
    return;
  }
  starts.push_back(list.size());
  std::vector<DatedAmount> out;
  out.resize(list.size());
  while (starts.size() > 2) {
    std::vector<std::size_t> merged{0};
    for (std::size_t r = 0; r + 1 < starts.size(); r += 2) {
      auto first = list.begin() + static_cast<std::ptrdiff_t>(starts[r]);
      auto middle = list.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]);
      auto to = out.begin() + static_cast<std::ptrdiff_t>(starts[r]);
      if (r + 2 < starts.size()) {
        auto last = list.begin() + static_cast<std::ptrdiff_t>(starts[r + 2]);
        std::merge(first, middle, middle, last, to, by_date);
        merged.push_back(starts[r + 2]);
      } else {
        std::copy(first, middle, to);
        merged.push_back(starts[r + 1]);
      }
    }
    list.swap(out);
    starts = std::move(merged);
  }
}

// The running balance of one (account, currency) that some assertion asks for, at the dates of
// its assertions, in date order. Its postings are not kept one by one: as they are gathered, they
// are summed by stretch between those dates (stretch i holds the postings dated before dates[i]
// and, from i = 1, on or after dates[i - 1]; the last one, after the last date, is never read,
// and holds only those dated before the last date another currency of the account is asked at),
// together with their magnitudes. A stretch is added whole where no order of adding its
// postings one by one could overflow; where one might, the postings are listed after all
// (Balances::list) and added one by one in date order, as they stand in the journal on each date,
// so that an overflow is found exactly where adding them in that order finds it.
struct Stretch {
  Decimal sum;
  Decimal magnitudes;  // the sum of the postings' magnitudes

  // Adds `v` (or the sums of `other`); false when the sums cannot be held.
  bool add(const Decimal& v) { return add(Stretch{v, v.abs()}); }
  bool add(const Stretch& other) {
    auto summed = sum.checked_add(other.sum);
    auto all = magnitudes.checked_add(other.magnitudes);
    if (!summed || !all) return false;
    sum = *summed;
    magnitudes = *all;
    return true;
  }
};

struct RunningBalance {
  std::vector<Date> dates;  // the assertions' dates, sorted, each once
  std::vector<Stretch> stretches;
  std::size_t stretches_added = 0;
  bool listed = false;
  std::vector<DatedAmount> postings;  // when listed: sorted by date
  std::size_t cursor = 0;
  std::vector<std::pair<Date, Decimal>> padding;  // padding postings not yet counted
  Decimal sum;
  bool overflow = false;

  // The stretch of a posting dated `date`. Postings mostly come in date order: the stretch of
  // the one before (`hint`) is tried first.
  std::size_t stretch_of(const Date& date, std::size_t hint) const {
    if ((hint > 0 && date < dates[hint - 1]) || (hint < dates.size() && !(date < dates[hint])))
      return static_cast<std::size_t>(std::upper_bound(dates.begin(), dates.end(), date) -
                                      dates.begin());
    return hint;
  }

  void add(const Decimal& v) {
    if (overflow) return;
    auto s = sum.checked_add(v);
    if (s) {
      sum = *s;
    } else {
      overflow = true;
    }
  }

  // Adds the stretches before `date` (one of the assertions' dates); false, with nothing of that
  // stretch added, where a stretch must be added posting by posting.
  bool add_stretches(const Date& date) {
    while (stretches_added < dates.size() && !(date < dates[stretches_added])) {
      const Stretch& s = stretches[stretches_added];
      // Whatever the order of its postings, the running sum stays within this.
      if (!overflow && !sum.abs().checked_add(s.magnitudes)) return false;
      add(s.sum);
      ++stretches_added;
    }
    return true;
  }

  // The sum of everything dated strictly before `date`; none after an overflow. Only once it is
  // listed, or when add_stretches answered true for `date`.
  std::optional<Decimal> before(const Date& date) {
    if (listed) {
      while (cursor < postings.size() && postings[cursor].first < date)
        add(postings[cursor++].second);
    }
    for (std::size_t i = 0; i < padding.size();) {
      if (padding[i].first < date) {
        add(padding[i].second);
        padding[i] = padding.back();
        padding.pop_back();
      } else {
        ++i;
      }
    }
    if (overflow) return std::nullopt;
    return sum;
  }
};

// Running balances by account id, then currency (few currencies per account), over the
// transactions of the model and the account ids of their postings.
class Balances {
 public:
  // `marks`: the number of postings before every `mark_every`-th transaction.
  Balances(std::size_t accounts, const LargeArray<Tx>& transactions,
           const LargeArray<AccountId>& posting_ids, const std::vector<std::size_t>& marks,
           std::size_t mark_every)
      : by_account_(accounts),
        until_(accounts, kNothingAsked),
        transactions_(transactions),
        posting_ids_(posting_ids),
        marks_(marks),
        mark_every_(mark_every) {}

  // Asks for the balance of `currency` in `account` at `date`; all before any other call.
  void ensure(AccountId account, std::string_view currency, const Date& date) {
    RunningBalance* b = find(account, currency);
    if (b == nullptr) {
      by_account_[account].emplace_back(currency, balances_.size());
      b = &balances_.emplace_back();
    }
    b->dates.push_back(date);
  }

  // Sums the transactions' postings into the balances asked for. With many postings, a few
  // threads share the work, each summing a run of transactions by itself; their sums are added
  // up at the end (a sum does not depend on the order of adding, as long as none overflows).
  void gather() {
    std::vector<std::size_t> first(balances_.size());  // of each balance's stretches, in a part's
    std::size_t stretches = 0;
    for (std::size_t i = 0; i < balances_.size(); ++i) {
      RunningBalance& b = balances_[i];
      std::sort(b.dates.begin(), b.dates.end());
      b.dates.erase(std::unique(b.dates.begin(), b.dates.end()), b.dates.end());
      b.stretches.resize(b.dates.size() + 1);
      first[i] = stretches;
      stretches += b.stretches.size();
    }
    for (std::size_t a = 0; a < by_account_.size(); ++a)
      for (const auto& [currency, b] : by_account_[a])
        until_[a] = std::max(until_[a], balances_[b].dates.back());
    // Nothing asked for (a ledger without balance assertions): no posting need be read.
    if (transactions_.empty() || balances_.empty()) return;
    const std::size_t parts = gather_parts(stretches);
    // Where each part's transactions, and their postings, begin: at marks, where the number of
    // postings before is known without counting them.
    std::vector<std::pair<std::size_t, std::size_t>> starts;
    const std::size_t count = transactions_.size();
    const std::size_t per_part =
        ((count + parts - 1) / parts + mark_every_ - 1) / mark_every_ * mark_every_;
    for (std::size_t t = 0; t < count; t += per_part)
      starts.emplace_back(t, marks_[t / mark_every_]);
    starts.emplace_back(count, posting_ids_.size());
    std::vector<std::vector<Stretch>> sums(starts.size() - 1);
    std::atomic<bool> failed{false};
    share_out(sums.size(), sums.size(), [&](std::size_t part) {
      try {
        std::vector<Stretch>& mine = sums[part];
        mine.resize(stretches);
        std::vector<std::size_t> hints(balances_.size(), 0);
        each_posting(starts[part].first, starts[part + 1].first, starts[part].second,
                     [&](std::size_t b, const Date& date, const Decimal& value) {
                       std::size_t& hint = hints[b];
                       hint = balances_[b].stretch_of(date, hint);
                       if (mine[first[b] + hint].add(value)) return true;
                       failed = true;
                       return false;
                     });
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    for (std::size_t b = 0; b < balances_.size() && !failed; ++b) {
      std::vector<Stretch>& mine = balances_[b].stretches;
      for (const std::vector<Stretch>& part : sums) {
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (!mine[i].add(part[first[b] + i])) {
            failed = true;
            break;
          }
        }
      }
    }
    sums.clear();
    if (failed) list();
  }

  RunningBalance* find(AccountId account, std::string_view currency) {
    const std::size_t b = index_of(account, currency);
    return b == kNone ? nullptr : &balances_[b];
  }

  // The sum of `b` strictly before `date`, one of the dates asked for; none after an overflow.
  std::optional<Decimal> before(RunningBalance& b, const Date& date) {
    if (!b.listed && !b.add_stretches(date)) list();
    return b.before(date);
  }

 private:
  // Lists the postings of every balance one by one, each list carrying on from the stretches
  // already added. Only for amounts near the limit of what a number holds: it costs memory and
  // a pass over all postings, once.
  void list() {
    each_posting(0, transactions_.size(), 0,
                 [&](std::size_t b, const Date& date, const Decimal& value) {
                   balances_[b].postings.emplace_back(date, value);
                   return true;
                 });
    sort_postings();
    for (RunningBalance& b : balances_) {
      b.listed = true;
      if (b.stretches_added == 0) continue;
      const Date& counted = b.dates[b.stretches_added - 1];  // all before it are in the sum
      b.cursor = static_cast<std::size_t>(
          std::lower_bound(b.postings.begin(), b.postings.end(), counted,
                           [](const DatedAmount& x, const Date& d) { return x.first < d; }) -
          b.postings.begin());
    }
  }

  // Each balance is sorted on its own, so with many postings a few threads share the work.
  void sort_postings() {
    std::size_t postings = 0;
    for (const RunningBalance& b : balances_) postings += b.postings.size();
    const unsigned cores = std::thread::hardware_concurrency();
    std::size_t threads = 1;
    if (postings >= kPostingsPerThread * 2 && cores > 1) {
      threads =
          1 + std::min<std::size_t>({cores - 1, kMaxHelpers, postings / kPostingsPerThread - 1,
                                     balances_.size() - 1});
    }
    std::atomic<bool> failed{false};
    share_out(threads, balances_.size(), [&](std::size_t i) {
      try {
        sort_by_date(balances_[i].postings);
      } catch (...) {
        // Out of memory while merging: the list is left as it was, and sorted again below.
        failed = true;
      }
    });
    if (failed) {
      for (RunningBalance& b : balances_) sort_by_date(b.postings);
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Calls take(balance, date, amount) for each posting with an amount, into a balance asked for,
  // of the transactions [begin, end), whose first posting is posting number `posting`; stops
  // when `take` answers false.
  template <class Take>
  void each_posting(std::size_t begin, std::size_t end, std::size_t posting,
                    const Take& take) const {
    for (std::size_t t = begin; t < end; ++t) {
      const Tx& tx = transactions_[t];
      const std::size_t count = tx.postings.size();
      for (std::size_t i = 0; i < count; ++i) {
        // Most postings are of accounts with no balance asked for, or dated on or after the
        // last date one is asked for (they would only go into the last stretch, which no
        // assertion reads): those are passed by their account id alone, without reaching the
        // posting, which no cache holds any more.
        const AccountId id = posting_ids_[posting + i];
        if (!(tx.date < until_[id])) continue;
        const TxPosting& p = tx.postings[i];
        if (!p.amount) continue;
        const std::size_t b = index_of(id, p.amount->currency);
        if (b != kNone && !take(b, tx.date, p.amount->value)) return;
      }
      posting += count;
    }
  }

  std::size_t index_of(AccountId account, std::string_view currency) const {
    for (const auto& [c, b] : by_account_[account])
      if (c == currency) return b;
    return kNone;
  }

  // Into how many runs of transactions the gathering is cut: one per thread that gets enough
  // postings to be worth starting, as long as the sums each keeps stay small beside them.
  std::size_t gather_parts(std::size_t stretches) const {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t postings = posting_ids_.size();
    std::size_t parts = std::min<std::size_t>(
        {cores > 1 ? cores : 1, kMaxHelpers + 1, postings / kPostingsPerThread});
    while (parts > 1 && parts * stretches * sizeof(Stretch) > postings * sizeof(AccountId)) --parts;
    return std::max<std::size_t>(parts, 1);
  }

  // Before any date of the journal: a posting of an account none is asked for is never read.
  static constexpr Date kNothingAsked{0, 0, 0};
  std::vector<std::vector<std::pair<std::string_view, std::size_t>>> by_account_;
  // By account id: the last date a balance of it is asked at (see each_posting).
  std::vector<Date> until_;
  std::vector<RunningBalance> balances_;  // sized once by `ensure` calls before any `find`
  const LargeArray<Tx>& transactions_;
  const LargeArray<AccountId>& posting_ids_;
  const std::vector<std::size_t>& marks_;
  std::size_t mark_every_;
};

// What names one account: the earliest and latest dates and the currencies, in first-seen order.
struct Usage {
  std::optional<Date> earliest;
  std::optional<Date> latest;
  std::vector<std::string_view> currencies;

  void dated(const Date& d) {
    if (!earliest || d < *earliest) earliest = d;
    if (!latest || *latest < d) latest = d;
  }
  void currency(std::string_view c) {
    if (std::find(currencies.begin(), currencies.end(), c) == currencies.end())
      currencies.push_back(c);
  }
};

}  // namespace

namespace detail {

class Analyzer {
 public:
  void add_file(fs::path full) { model_.files.push_back(std::move(full)); }

  void add(syntax::RawDirective& d) { directive(d, count_++); }

  // The journal is about `bytes` long: the lists that grow by a transaction or a posting at a
  // time get the room the most transactions it can hold would take, at once, instead of growing
  // by copies that hold the old list and the new at the same time. Room never touched takes no
  // memory; where the hint falls short, they grow as before.
  void expect_bytes(std::uint64_t bytes) {
    constexpr std::uint64_t kLeastBytesPerTransaction = 40;
    const std::uint64_t most = bytes / kLeastBytesPerTransaction;
    make_room(model_.transactions, most);
    // Two postings a transaction at the least. Already from a megabyte, a block of its own: the
    // ids are written on this thread, behind the reader, and grown by copies in small pages they
    // would cost it a page fault for every 4 KiB, twice over.
    make_room(posting_ids_, most * 2, kLargeArrayBytes);
    expected_bytes_ = bytes;
  }

  void file_end(std::uint32_t index) {
    if (model_.transactions_through.size() <= index) {
      model_.transactions_through.resize(index + 1, 0);
      model_.end_order.resize(index + 1, kNotEnded);
    }
    model_.transactions_through[index] = model_.transactions.size();
    model_.end_order[index] = ends_++;
  }

  // The transactions of directives fed on their own, when they are all transactions that gave no
  // finding; none otherwise.
  std::optional<LargeArray<Tx>> plain_transactions(std::size_t fed) && {
    settle();
    if (model_.transactions.size() != fed || !diagnostics_.empty() || model_.unsupported_at)
      return std::nullopt;
    return std::move(model_.transactions);
  }

  static constexpr std::uint32_t kNotEnded = static_cast<std::uint32_t>(-1);

  Analysis finish(std::shared_ptr<syntax::TextPool> texts) {
    texts_ = std::move(texts);
    if (!texts_) texts_ = std::make_shared<syntax::TextPool>();
    settle();
    apply_closes();
    report_unknown_accounts();
    record_assertion_dates();
    apply_pads_and_assertions();
    summarize_usage();
    model_.texts = std::move(texts_);
    return Analysis{std::move(model_), std::move(diagnostics_)};
  }

 private:
  std::size_t count_ = 0;
  std::uint64_t expected_bytes_ = 0;  // of the journal (see expect_bytes)
  std::uint32_t ends_ = 0;
  std::shared_ptr<syntax::TextPool> texts_;
  SemanticModel model_;
  std::vector<Diagnostic> diagnostics_;
  std::map<std::string_view, CloseRecord> closes_;
  LargeArray<BalanceAssertion> assertions_;
  std::vector<PadDirective> pads_;
  // Transactions are placed as they come, their postings untouched: the reading threads wrote
  // them, and reaching them took the loader most of its time. What is checked of each (its
  // postings' accounts, its sums and findings, what it says of each account) is worked out while
  // the reader waits for text (see spare) and, for the rest, once all are placed, on a few threads
  // when there are many (see settle).
  bool settled_ = false;
  std::size_t postings_ = 0;                // of all transactions placed
  std::vector<std::size_t> posting_marks_;  // postings before transaction i * kMarkEvery
  // By finding noted before settling: how many transactions were placed before it.
  LargeArray<std::size_t> notes_before_;
  static constexpr std::size_t kMarkEvery = 1024;
  static constexpr std::size_t kSpareStep = 256;
  // Checking a posting after the load reaches memory no cache holds any more: a run is worth a
  // thread from this many.
  static constexpr std::size_t kPostingsPerCheckRun = 8192;
  std::size_t checked_ = 0;          // transactions checked while the reader waited
  std::size_t checked_posting_ = 0;  // their postings
  std::vector<model::DiagnosticFile> diagnostic_files_;  // by file index
  AccountIds ids_;
  std::vector<bool> opened_;  // by account id
  // The account id of every posting of `model_.transactions`, in order.
  LargeArray<AccountId> posting_ids_;
  // By account id: what the transactions' postings say of each account, gathered as they are
  // read; the assertions and pads are added at the end.
  std::vector<Usage> usage_;

  AccountId id_of(std::string_view account) {
    AccountId id = ids_.id(account);
    if (id >= opened_.size()) {
      opened_.resize(ids_.size() * 2, false);
      usage_.resize(opened_.size());
    }
    return id;
  }

  // A finding at `line` of file `file`.
  void note(ErrorCode code, model::DiagnosticMessage message, std::uint32_t file,
            std::uint32_t line) {
    if (!settled_) {
      room_for_one_more(notes_before_);
      notes_before_.push_back(model_.transactions.size());
    }
    // A ledger with many findings may have one a line: the list gets the room the most it can
    // hold would take, at once (see expect_bytes), instead of growing by copies.
    constexpr std::size_t kFindingsBeforeRoom = 4096;
    constexpr std::uint64_t kLeastBytesPerFinding = 32;
    if (diagnostics_.size() == kFindingsBeforeRoom) {
      make_room(diagnostics_, expected_bytes_ / kLeastBytesPerFinding);
      if (!settled_)
        make_room(notes_before_, expected_bytes_ / kLeastBytesPerFinding, kLargeArrayBytes);
    }
    room_for_one_more(diagnostics_);
    diagnostics_.push_back(Diagnostic{code, std::move(message), diagnostic_file(file), line});
  }

  // One shared path per file for all its findings.
  const model::DiagnosticFile& diagnostic_file(std::uint32_t file) {
    if (file >= diagnostic_files_.size())
      diagnostic_files_.resize(std::max<std::size_t>(model_.files.size(), file + 1));
    model::DiagnosticFile& shared = diagnostic_files_[file];
    if (!shared) shared = model::DiagnosticFile(path(file));
    return shared;
  }

  const fs::path& path(std::uint32_t file) const {
    static const fs::path kNone;
    return file < model_.files.size() ? model_.files[file] : kNone;
  }

  void mark_incomplete(std::uint32_t file, std::uint32_t line) {
    if (!model_.unsupported_at) model_.unsupported_at = SourcePosition{path(file), line};
  }

  void directive(syntax::RawDirective& d, std::size_t index) {
    if (auto* o = std::get_if<syntax::RawOpen>(&d.content)) {
      AccountInfo info;
      info.currencies.assign(o->currencies.begin(), o->currencies.end());
      std::sort(info.currencies.begin(), info.currencies.end());
      info.file = path(d.file);
      info.metadata = std::move(d.metadata);
      info.open_date = d.date;
      opened_[id_of(o->account)] = true;
      model_.accounts.insert_or_assign(std::string(o->account), std::move(info));
    } else if (auto* c = std::get_if<syntax::RawClose>(&d.content)) {
      auto it = closes_.find(c->account);
      if (it != closes_.end()) {
        note(ErrorCode::DuplicateClose, "duplicate close directive for " + std::string(c->account),
             d.file, d.line);
      } else {
        closes_.emplace(c->account, CloseRecord{d.date, d.file, d.line});
      }
    } else if (auto* t = std::get_if<syntax::RawTransaction>(&d.content)) {
      transaction(d, *t);
    } else if (auto* b = std::get_if<syntax::RawBalance>(&d.content)) {
      // Many assertions: the room the most the journal can hold would take, at once, as for
      // findings (see note).
      constexpr std::size_t kAssertionsBeforeRoom = 1024;
      constexpr std::uint64_t kLeastBytesPerAssertion = 32;
      if (assertions_.size() == kAssertionsBeforeRoom)
        make_room(assertions_, expected_bytes_ / kLeastBytesPerAssertion, kLargeArrayBytes);
      assertions_.push_back(BalanceAssertion{b->account, b->currency, b->amount, d.file,
                                             id_of(b->account), index, b->tolerance, d.date,
                                             d.line});
    } else if (auto* p = std::get_if<syntax::RawPad>(&d.content)) {
      pads_.push_back(PadDirective{p->account, p->source_account, d.file, id_of(p->account),
                                   id_of(p->source_account), index, d.date, d.line});
    } else {
      note(ErrorCode::UnsupportedDirective,
           model::DiagnosticMessage::fixed("unsupported directive"), d.file, d.line);
    }
  }

  void transaction(syntax::RawDirective& d, syntax::RawTransaction& raw) {
    if (model_.transactions.size() % kMarkEvery == 0) posting_marks_.push_back(postings_);
    Tx tx;
    tx.description = raw.description;
    tx.file = d.file;
    tx.date = d.date;
    tx.line = d.line;
    // The raw postings become the transaction's postings without a copy.
    tx.postings = std::move(raw.postings);
    postings_ += tx.postings.size();
    room_for_one_more(model_.transactions);
    model_.transactions.push_back(std::move(tx));
  }

  // A finding about a transaction, made a diagnostic when it takes its place among the others.
  struct TransactionNote {
    std::size_t transaction;
    const char* message;
    ErrorCode code;
  };

  // What the checking of a run of transactions found, by accounts of its own (numbered as its
  // postings first name them), to be joined with the other runs' in order.
  struct Checked {
    AccountIds ids;
    std::vector<Usage> usage;  // by its own account id
    std::vector<TransactionNote> notes;
    std::size_t first_incomplete = kNoTransaction;
    std::vector<AccountId> global;  // by its own account id
    std::exception_ptr failure;
  };
  static constexpr std::size_t kNoTransaction = static_cast<std::size_t>(-1);
  Checked spare_;  // what was checked while the reader waited
  // The findings of the transactions checked while the reader waited, and their transactions.
  std::vector<Diagnostic> spare_found_;
  std::vector<std::size_t> spare_found_transactions_;

  // Checks the transactions [begin, end), whose first posting is posting number `posting`: their
  // postings' accounts (their ids written into posting_ids_ as `c` numbers them), their sums,
  // the amount left out of one posting, and what each says of its accounts.
  std::size_t check(std::size_t begin, std::size_t end, std::size_t posting, Checked& c) {
    std::vector<std::pair<std::string_view, Decimal>> sums;
    for (std::size_t t = begin; t < end; ++t) {
      Tx& tx = model_.transactions[t];
      auto note = [&](ErrorCode code, const char* message) {
        c.notes.push_back(TransactionNote{t, message, code});
      };
      auto incomplete = [&] {
        if (c.first_incomplete == kNoTransaction) c.first_incomplete = t;
      };
      sums.clear();
      bool overflow = false;
      std::size_t first_missing = std::string::npos;
      const std::size_t first_posting = posting;
      for (std::size_t i = 0; i < tx.postings.size(); ++i) {
        const TxPosting& p = tx.postings[i];
        const AccountId id = c.ids.id(p.account);
        if (id >= c.usage.size()) c.usage.resize(c.ids.size() * 2);
        posting_ids_[posting++] = id;
        if (p.has_cost_or_price) {
          incomplete();
          note(ErrorCode::UnsupportedDirective, "cost and price are outside the supported subset");
        }
        if (p.amount) {
          std::string_view cur = p.amount->currency;
          auto it =
              std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == cur; });
          if (it == sums.end()) {
            sums.emplace_back(cur, p.amount->value);
          } else if (auto s = it->second.checked_add(p.amount->value)) {
            it->second = *s;
          } else {
            overflow = true;
          }
        } else if (first_missing == std::string::npos) {
          first_missing = i;
        } else {
          note(ErrorCode::UnsupportedDirective,
               "multiple postings without amount are outside the supported subset");
        }
      }
      if (overflow) {
        // The exact sum cannot be held: nothing about this transaction can be computed.
        incomplete();
        note(ErrorCode::InvalidArgument, "amount overflow in transaction");
      } else {
        if (first_missing != std::string::npos) {
          if (sums.size() == 1) {
            Decimal sum = sums.front().second;
            // A zero sum is inferred as a plain zero, without a minus sign.
            Decimal inferred = sum.is_zero() ? sum.abs() : sum.negated();
            tx.postings[first_missing].amount = TxAmount{inferred, sums.front().first};
            sums.front().second = Decimal();
          } else {
            incomplete();
            note(ErrorCode::UnsupportedDirective,
                 "cannot infer a missing amount across multiple currencies");
          }
        }
        std::sort(sums.begin(), sums.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& s : sums) {
          if (!s.second.is_zero()) {
            note(ErrorCode::TransactionNotBalanced, "transaction does not balance to zero");
            break;
          }
        }
      }
      const AccountId* id = posting_ids_.data() + first_posting;
      for (const TxPosting& p : tx.postings) {
        Usage& u = c.usage[*id++];
        u.dated(tx.date);
        if (p.amount) u.currency(p.amount->currency);
      }
    }
    return posting;
  }

 public:
  // The reader waits for text: a few of the transactions placed are checked meanwhile (see
  // check), by the run that `settle` takes first. Answers whether any is left unchecked.
  bool spare() {
    const std::size_t count = model_.transactions.size();
    if (settled_ || checked_ == count) return false;
    const std::size_t end = std::min(count, checked_ + kSpareStep);
    posting_ids_.resize(postings_);
    checked_posting_ = check(checked_, end, checked_posting_, spare_);
    checked_ = end;
    // Their findings are made now, while there is time.
    for (const TransactionNote& n : spare_.notes) {
      room_for_one_more(spare_found_);
      spare_found_.push_back(made(n));
      spare_found_transactions_.push_back(n.transaction);
    }
    spare_.notes.clear();
    return checked_ < count;
  }

 private:
  // Checks every transaction placed (see check), in runs on a few threads when there are many,
  // and joins what the runs found: their accounts get their ids here, in the runs' order, and
  // their findings take their places among those noted while placing.
  void settle() {
    if (settled_) return;
    settled_ = true;
    const std::size_t count = model_.transactions.size();
    LargeArray<std::size_t> before = std::move(notes_before_);
    notes_before_ = {};
    if (count == 0) return;
    posting_ids_.resize(postings_);

    // The runs: what was checked while the reader waited, then the rest cut at marks, one run
    // for each thread that gets enough postings.
    std::vector<std::size_t> begins{0, checked_};
    std::vector<std::size_t> posting_begins{0, checked_posting_};
    const std::size_t left = count - checked_;
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t wanted = std::max<std::size_t>(
        1, std::min<std::size_t>({cores > 1 ? cores : 1, kMaxHelpers + 1,
                                  (postings_ - checked_posting_) / kPostingsPerCheckRun}));
    const std::size_t per_run = left / wanted + 1;
    for (std::size_t next = checked_ + per_run; next < count; next += per_run) {
      const std::size_t at = (next + kMarkEvery - 1) / kMarkEvery * kMarkEvery;
      if (at >= count) break;
      if (at <= begins.back()) continue;
      begins.push_back(at);
      posting_begins.push_back(posting_marks_[at / kMarkEvery]);
    }
    begins.push_back(count);
    posting_begins.push_back(postings_);
    const std::size_t runs = begins.size() - 1;
    std::vector<Checked> checked(runs);
    checked[0] = std::move(spare_);
    share_out(runs - 1, runs - 1, [&](std::size_t r) {
      try {
        check(begins[r + 1], begins[r + 2], posting_begins[r + 1], checked[r + 1]);
      } catch (...) {
        checked[r + 1].failure = std::current_exception();
      }
    });
    for (const Checked& c : checked)
      if (c.failure) std::rethrow_exception(c.failure);

    // The runs' accounts, in order, and what their transactions say of each.
    for (Checked& c : checked) {
      c.global.resize(c.ids.size());
      for (AccountId own = 0; own < c.ids.size(); ++own) {
        const AccountId id = id_of(c.ids.name(own));
        c.global[own] = id;
        const Usage& from = c.usage[own];
        Usage& to = usage_[id];
        if (from.earliest) to.dated(*from.earliest);
        if (from.latest) to.dated(*from.latest);
        for (std::string_view currency : from.currencies) to.currency(currency);
      }
    }
    auto translate = [&](std::size_t r) {
      const std::vector<AccountId>& global = checked[r].global;
      for (std::size_t i = posting_begins[r], end = posting_begins[r + 1]; i < end; ++i)
        posting_ids_[i] = global[posting_ids_[i]];
    };
    if (postings_ >= 2 * kPostingsPerThread) {
      share_out(runs, runs, translate);
    } else {
      for (std::size_t r = 0; r < runs; ++r) translate(r);
    }

    for (const Checked& c : checked) {
      if (c.first_incomplete == kNoTransaction) continue;
      const Tx& tx = model_.transactions[c.first_incomplete];
      mark_incomplete(tx.file, tx.line);
      break;
    }

    // Each transaction's findings come after those noted before it was placed: the list grows
    // once, and is filled from its end, each finding noted while placing moving once.
    std::size_t found = spare_found_.size();
    for (const Checked& c : checked) found += c.notes.size();
    if (found == 0) return;
    const std::size_t noted = diagnostics_.size();
    if (diagnostics_.capacity() < noted + found)
      ledger_core::detail::move_to_room(diagnostics_, noted + found);
    diagnostics_.resize(noted + found);
    std::size_t from = noted;        // the findings noted while placing not yet moved: [0, from)
    std::size_t to = noted + found;  // the list is filled below this
    auto place = [&](std::size_t transaction, Diagnostic&& d) {
      while (from > 0 && before[from - 1] > transaction)
        diagnostics_[--to] = std::move(diagnostics_[--from]);
      diagnostics_[--to] = std::move(d);
    };
    for (std::size_t r = checked.size(); r-- > 1;) {
      const std::vector<TransactionNote>& notes = checked[r].notes;
      for (std::size_t k = notes.size(); k-- > 0;) place(notes[k].transaction, made(notes[k]));
    }
    for (std::size_t k = spare_found_.size(); k-- > 0;)
      place(spare_found_transactions_[k], std::move(spare_found_[k]));
    spare_found_ = {};
    spare_found_transactions_ = {};
  }

  Diagnostic made(const TransactionNote& n) {
    const Tx& tx = model_.transactions[n.transaction];
    return Diagnostic{n.code, model::DiagnosticMessage::fixed(n.message), diagnostic_file(tx.file),
                      tx.line};
  }

  void apply_closes() {
    for (auto& [account, c] : closes_) {
      auto it = model_.accounts.find(account);
      if (it != model_.accounts.end()) {
        it->second.close_date = c.date;
      } else {
        note(ErrorCode::AccountNotFound, "unknown account '" + std::string(account) + "'", c.file,
             c.line);
      }
    }
  }

  void report_unknown_accounts() {
    auto check = [&](AccountId id, std::uint32_t file, std::uint32_t line) {
      if (!opened_[id]) {
        note(ErrorCode::AccountNotFound, "unknown account '" + std::string(ids_.name(id)) + "'",
             file, line);
      }
    };
    // Most ledgers open every account they name: then no posting need be looked at.
    bool all_opened = true;
    for (AccountId id = 0; id < ids_.size() && all_opened; ++id) all_opened = opened_[id];
    std::size_t next = 0;
    if (!all_opened) {
      for (const Tx& tx : model_.transactions)
        for (std::size_t i = 0; i < tx.postings.size(); ++i)
          check(posting_ids_[next++], tx.file, tx.line);
    }
    for (const BalanceAssertion& b : assertions_) check(b.id, b.file, b.line);
    for (const PadDirective& p : pads_) {
      check(p.id, p.file, p.line);
      check(p.source_id, p.file, p.line);
    }
  }

  void record_assertion_dates() {
    for (const BalanceAssertion& b : assertions_) {
      auto it = model_.accounts.find(b.account);
      if (it == model_.accounts.end()) continue;
      AccountInfo& info = it->second;
      if (!info.last_assertion || *info.last_assertion < b.date) info.last_assertion = b.date;
      auto [d, inserted] = info.last_assertion_dates.emplace(std::string(b.currency), b.date);
      if (!inserted && d->second < b.date) d->second = b.date;
    }
  }

  void apply_pads_and_assertions() {
    // Only the balances that assertions ask for are tracked.
    Balances balances(ids_.size(), model_.transactions, posting_ids_, posting_marks_, kMarkEvery);
    for (const BalanceAssertion& b : assertions_) balances.ensure(b.id, b.currency, b.date);
    balances.gather();

    struct Event {
      Date date;
      std::size_t index;
      bool is_pad;
      std::size_t item;
    };
    std::vector<Event> events;
    events.reserve(pads_.size() + assertions_.size());
    for (std::size_t i = 0; i < pads_.size(); ++i)
      events.push_back({pads_[i].date, pads_[i].index, true, i});
    for (std::size_t i = 0; i < assertions_.size(); ++i)
      events.push_back({assertions_[i].date, assertions_[i].index, false, i});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
      if (a.date != b.date) return a.date < b.date;
      return a.index < b.index;
    });

    std::map<std::string_view, const PadDirective*> pending;
    // The assertions of the date the events have come to, by account and currency: the events go
    // by date, so one of an earlier date is never looked for again.
    std::map<std::pair<AccountId, std::string_view>, Decimal> seen;
    std::optional<Date> seen_date;
    for (const Event& ev : events) {
      if (ev.is_pad) {
        const PadDirective& pad = pads_[ev.item];
        auto [it, inserted] = pending.try_emplace(pad.account, &pad);
        if (!inserted) {
          const PadDirective* old = it->second;
          note(ErrorCode::UnusedPad, "unused pad for " + std::string(old->account), old->file,
               old->line);
          it->second = &pad;
        }
        continue;
      }
      const BalanceAssertion& b = assertions_[ev.item];
      RunningBalance* rb = balances.find(b.id, b.currency);
      std::optional<Decimal> accumulated =
          rb ? balances.before(*rb, b.date) : std::optional<Decimal>(Decimal());
      std::optional<Decimal> difference;
      if (accumulated) difference = b.amount.checked_sub(*accumulated);

      if (seen_date != b.date) {
        seen.clear();
        seen_date = b.date;
      }
      auto [sit, first] = seen.try_emplace(std::pair{b.id, b.currency}, b.amount);
      if (!first) {
        if (sit->second != b.amount) {
          note(ErrorCode::DuplicateBalance,
               "duplicate balance assertion for " + std::string(b.account) + " on " +
                   domain::format_date(b.date),
               b.file, b.line);
        }
        sit->second = b.amount;
      }

      const PadDirective* pad = nullptr;
      if (auto pit = pending.find(b.account); pit != pending.end()) {
        pad = pit->second;
        pending.erase(pit);
      }
      if (!difference) {
        note(ErrorCode::InvalidArgument,
             "amount overflow in balance of " + std::string(b.account) + " " +
                 std::string(b.currency),
             b.file, b.line);
        continue;
      }
      Decimal tolerance = b.tolerance ? *b.tolerance : domain::inferred_tolerance(b.amount);
      bool holds = difference->abs().compare(tolerance) <= 0;
      if (pad) {
        if (holds) {
          note(ErrorCode::UnusedPad, "unused pad for " + std::string(pad->account), pad->file,
               pad->line);
        } else {
          add_padding(*pad, b, *difference, balances);
        }
      } else if (!holds) {
        std::string account(b.account);
        std::string currency(b.currency);
        note(ErrorCode::BalanceFailed,
             "balance failed for " + account + ": expected " + b.amount.to_string() + " " +
                 currency + ", accumulated " + accumulated->to_string() + " " + currency,
             b.file, b.line);
        model_.failed_assertions.push_back(model::FailedAssertion{
            std::move(account), std::move(currency), path(b.file), *difference, b.date, b.line});
      }
    }
    for (const auto& [account, pad] : pending) {
      note(ErrorCode::UnusedPad, "unused pad for " + std::string(account), pad->file, pad->line);
    }
  }

  void add_padding(const PadDirective& pad, const BalanceAssertion& b, const Decimal& difference,
                   Balances& balances) {
    Tx tx;
    tx.description = texts_->store("P (Padding inserted for Balance of " + b.amount.to_string() +
                                   " " + std::string(b.currency) + ")");
    tx.file = pad.file;
    tx.date = pad.date;
    tx.line = pad.line;
    tx.postings.push_back(TxPosting{pad.account, TxAmount{difference, b.currency}, false});
    tx.postings.push_back(
        TxPosting{pad.source_account, TxAmount{difference.negated(), b.currency}, false});
    if (RunningBalance* rb = balances.find(pad.id, b.currency))
      rb->padding.emplace_back(tx.date, tx.postings[0].amount->value);
    if (RunningBalance* rb = balances.find(pad.source_id, b.currency))
      rb->padding.emplace_back(tx.date, tx.postings[1].amount->value);
    model_.padding.push_back(std::move(tx));
  }

  void summarize_usage() {
    std::vector<Usage>& usage = usage_;
    for (const BalanceAssertion& b : assertions_) {
      Usage& u = usage[b.id];
      if (!u.earliest || b.date < *u.earliest) u.earliest = b.date;
      u.currency(b.currency);
    }
    // Assertions per account in (date, index) order, for the currency a pad lends to its source.
    std::vector<std::vector<const BalanceAssertion*>> by_account;
    if (!pads_.empty()) {
      by_account.resize(ids_.size());
      for (const BalanceAssertion& b : assertions_) by_account[b.id].push_back(&b);
      for (auto& list : by_account)
        std::sort(list.begin(), list.end(),
                  [](const BalanceAssertion* x, const BalanceAssertion* y) {
                    if (x->date != y->date) return x->date < y->date;
                    return x->index < y->index;
                  });
    }
    for (const PadDirective& p : pads_) {
      for (AccountId id : {p.id, p.source_id}) usage[id].dated(p.date);
      const auto& list = by_account[p.id];
      auto next_assertion = std::lower_bound(
          list.begin(), list.end(), p, [](const BalanceAssertion* b, const PadDirective& pad) {
            if (b->date != pad.date) return b->date < pad.date;
            return b->index < pad.index;
          });
      if (next_assertion != list.end()) usage[p.source_id].currency((*next_assertion)->currency);
    }
    // In name order, each account goes in at the end of the maps: where a name goes need not be
    // searched for among names that mostly share a long start.
    std::vector<AccountId> used;
    for (AccountId id = 0; id < ids_.size(); ++id) {
      const Usage& u = usage[id];
      if (u.earliest || u.latest || !u.currencies.empty()) used.push_back(id);
    }
    std::sort(used.begin(), used.end(),
              [&](AccountId x, AccountId y) { return ids_.name(x) < ids_.name(y); });
    for (AccountId id : used) {
      const Usage& u = usage[id];
      const std::string_view name = ids_.name(id);
      if (u.earliest)
        model_.earliest_reference.emplace_hint(model_.earliest_reference.end(), name, *u.earliest);
      if (u.latest)
        model_.latest_activity.emplace_hint(model_.latest_activity.end(), name, *u.latest);
      if (!u.currencies.empty()) {
        std::set<std::string>& set =
            model_.used_currencies
                .emplace_hint(model_.used_currencies.end(), name, std::set<std::string>())
                ->second;
        for (std::string_view c : u.currencies) set.emplace(c);
      }
    }
  }
};

}  // namespace detail

IncrementalAnalysis::IncrementalAnalysis() : impl_(std::make_unique<detail::Analyzer>()) {}
IncrementalAnalysis::~IncrementalAnalysis() = default;
void IncrementalAnalysis::add_file(fs::path full) { impl_->add_file(std::move(full)); }
void IncrementalAnalysis::add(syntax::RawDirective& directive) { impl_->add(directive); }
void IncrementalAnalysis::file_end(std::uint32_t index) { impl_->file_end(index); }
void IncrementalAnalysis::expect_bytes(std::uint64_t bytes) { impl_->expect_bytes(bytes); }
bool IncrementalAnalysis::spare() { return impl_->spare(); }
Analysis IncrementalAnalysis::finish(std::shared_ptr<syntax::TextPool> texts) {
  return impl_->finish(std::move(texts));
}

Analysis analyze(std::vector<fs::path> files, std::shared_ptr<syntax::TextPool> texts,
                 std::vector<syntax::RawDirective> directives) {
  detail::Analyzer analyzer;
  for (fs::path& f : files) analyzer.add_file(std::move(f));
  for (syntax::RawDirective& d : directives) analyzer.add(d);
  // Everything needed has been moved out; give the list's memory back before the next steps.
  std::vector<syntax::RawDirective>().swap(directives);
  return analyzer.finish(std::move(texts));
}

bool append_transactions(SemanticModel& model, std::uint32_t file,
                         std::vector<syntax::RawDirective> directives,
                         std::shared_ptr<const syntax::TextPool> texts) {
  if (file >= model.transactions_through.size() ||
      model.end_order[file] == detail::Analyzer::kNotEnded)
    return false;
  const std::size_t fed = directives.size();
  detail::Analyzer analyzer;
  for (syntax::RawDirective& d : directives) {
    d.file = file;
    analyzer.add(d);
  }
  auto added = std::move(analyzer).plain_transactions(fed);
  if (!added) return false;
  // The findings of the whole analysis stay the same only when no assertion counts the new
  // postings and no account they name is unknown.
  for (const Tx& tx : *added) {
    for (const TxPosting& p : tx.postings) {
      auto info = model.accounts.find(p.account);
      if (info == model.accounts.end() || !p.amount) return false;
      auto last = info->second.last_assertion_dates.find(std::string(p.amount->currency));
      if (last != info->second.last_assertion_dates.end() && tx.date < last->second) return false;
    }
  }

  // Everything that can fail is made first, so that the model is changed only when nothing more
  // can go wrong.
  NameMap<Date> earliest = model.earliest_reference;
  NameMap<Date> latest = model.latest_activity;
  NameMap<std::set<std::string>> currencies = model.used_currencies;
  for (const Tx& tx : *added) {
    for (const TxPosting& p : tx.postings) {
      const std::string account(p.account);
      auto [e, first] = earliest.try_emplace(account, tx.date);
      if (!first && tx.date < e->second) e->second = tx.date;
      auto [l, new_latest] = latest.try_emplace(account, tx.date);
      if (!new_latest && l->second < tx.date) l->second = tx.date;
      currencies[account].emplace(p.amount->currency);
    }
  }
  auto pool = syntax::TextPool::joined(model.texts, std::move(texts));
  model.transactions.reserve(model.transactions.size() + added->size());

  // They land after everything the file and its includes gave; every file that ended with or
  // after it now ends after them.
  const std::size_t at = model.transactions_through[file];
  const std::uint32_t order = model.end_order[file];
  for (std::size_t f = 0; f < model.end_order.size(); ++f) {
    if (model.end_order[f] != detail::Analyzer::kNotEnded && model.end_order[f] >= order)
      model.transactions_through[f] += added->size();
  }
  model.transactions.insert(model.transactions.begin() + static_cast<std::ptrdiff_t>(at),
                            std::make_move_iterator(added->begin()),
                            std::make_move_iterator(added->end()));
  model.earliest_reference.swap(earliest);
  model.latest_activity.swap(latest);
  model.used_currencies.swap(currencies);
  model.texts = std::move(pool);
  return true;
}

std::optional<Decimal> sum_balance(const SemanticModel& model, std::string_view account,
                                   std::string_view currency, const Date& date, bool inclusive) {
  Decimal sum;
  for (std::size_t i = 0; i < model.projected_size(); ++i) {
    const Tx& tx = model.projected(i);
    if (inclusive ? date < tx.date : !(tx.date < date)) continue;
    for (const TxPosting& p : tx.postings) {
      if (!p.amount || p.account != account || p.amount->currency != currency) continue;
      auto s = sum.checked_add(p.amount->value);
      if (!s) return std::nullopt;
      sum = *s;
    }
  }
  return sum;
}

}  // namespace ledger_core::engine::semantics
