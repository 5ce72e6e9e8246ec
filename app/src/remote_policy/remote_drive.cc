/*
 * Turns chunks of policy actions into robot targets for whatever time is asked. ActionChunkPlayer
 * stores one chunk and interpolates it by time; RemoteDrive translates the player's row into joint
 * indices and values, or into a velocity command. configure() must come before a chunk is played,
 * since it sets the column mapping and clears the player. Each class guards its fields with a lock
 * of its own, and RemoteDrive holds its lock while it reads a target from the player.
 */
#include "app/remote_policy/remote_drive.h"

#include <QString>
#include <algorithm>
#include <cmath>

namespace yarvel::app::remote_policy {

// Counts how many rows of the current chunk have been reached, without the held row in front. With
// 5 stored rows, offset 1, 10 Hz and 0.25 s elapsed, k is 3 and the result 2. The small addend
// keeps rounding from losing a step that falls exactly on time. It takes no lock, because play()
// calls it with lock_ held.
int ActionChunkPlayer::steps(double at) const {
  const int n = static_cast<int>(actions_.size());
  if (n == 0) return 0;
  const int k = static_cast<int>(std::trunc((at - startTime_) * hz_ + 0.000001)) + 1;
  return std::min(n - offset_, std::max(k - offset_, 0));
}

int ActionChunkPlayer::play(const Rows& rows, double hz, double at) {
  std::lock_guard guard(lock_);
  if (rows.empty()) return 0;
  // Has to be read before the rows are replaced, as it describes the outgoing chunk.
  const int previous = steps(at);
  // The last output becomes row 0, so motion blends from there into the new chunk instead of
  // jumping. The first new row is then reached one step later, after 0.1 s at 10 Hz. If the widths
  // differ, playback starts on the new rows directly.
  if (held_ && held_->size() == rows.front().size()) {
    actions_.clear();
    actions_.push_back(*held_);
    actions_.insert(actions_.end(), rows.begin(), rows.end());
    offset_ = 1;
  } else {
    actions_ = rows;
    offset_ = 0;
  }
  startTime_ = at;
  // The lower bound also covers zero and negative rates, which would stop or reverse playback.
  hz_ = hz <= 0.1 ? 0.1 : hz;
  return previous;
}

std::optional<std::vector<float>> ActionChunkPlayer::target(double at) {
  std::lock_guard guard(lock_);
  const std::size_t n = actions_.size();
  if (n == 0) return std::nullopt;
  double x = (at - startTime_) * hz_;
  // Written as a negation so that NaN becomes 0 as well; times before the start give the first
  // row.
  if (!(x >= 0)) x = 0;
  const auto i = static_cast<std::size_t>(std::trunc(x));
  std::vector<float> out;
  // At 10 Hz and 0.25 s, x is 2.5, so the result lies halfway between rows 2 and 3. Once the last
  // row is reached, it is held.
  if (i + 1 < n) {
    const auto& a = actions_[i];
    const auto& b = actions_[i + 1];
    const float f = static_cast<float>(x - static_cast<double>(i));
    const std::size_t m = std::min(a.size(), b.size());
    out.resize(m);
    for (std::size_t k = 0; k < m; ++k) out[k] = a[k] + (b[k] - a[k]) * f;
  } else {
    out = actions_.back();
  }
  held_ = out;
  return out;
}

double ActionChunkPlayer::remaining(double at) {
  std::lock_guard guard(lock_);
  if (actions_.empty()) return 0;
  // Measured in steps, not seconds: 5 rows at x = 2.5 leave 1.5.
  return std::max(static_cast<double>(actions_.size() - 1) - (at - startTime_) * hz_, 0.0);
}

void ActionChunkPlayer::clear() {
  std::lock_guard guard(lock_);
  actions_.clear();
  // Forgetting the held row makes the next chunk start without a blend from the old pose.
  held_.reset();
}

bool ActionChunkPlayer::empty() {
  std::lock_guard guard(lock_);
  return actions_.empty();
}

std::optional<ActionSpace> actionSpace(const std::string& text) {
  if (text == "joint_targets") return ActionSpace::jointTargets;
  if (text == "joint_deltas") return ActionSpace::jointDeltas;
  if (text == "joint_velocities") return ActionSpace::jointVelocities;
  if (text == "velocity_command") return ActionSpace::velocityCommand;
  return std::nullopt;
}

void RemoteDrive::reset() {
  {
    std::lock_guard guard(lock_);
    map_.clear();
    hasChunk_ = false;
  }
  player_.clear();
}

std::optional<RemoteDrive::Targets> RemoteDrive::jointTargets(double at) {
  std::lock_guard guard(lock_);
  if (space_ == ActionSpace::velocityCommand || map_.empty()) return std::nullopt;
  const auto row = player_.target(at);
  if (!row) return std::nullopt;
  Targets out;
  for (std::size_t i = 0; i < map_.size(); ++i) {
    // Columns without a joint, values beyond a short row and non-finite numbers are skipped, so
    // those joints are absent from the result rather than set to zero.
    if (map_[i] < 0 || i >= row->size() || !std::isfinite((*row)[i])) continue;
    float v = (*row)[i];
    // Deltas are added to the pose captured by configure(), not to the present one or the previous
    // row: base 0.5 and delta 0.1 give 0.6. Clamping comes afterwards, so the limits apply to the
    // final position.
    if (space_ == ActionSpace::jointDeltas && i < deltaBase_.size()) v += deltaBase_[i];
    if (i < limits_.size() && limits_[i]) {
      v = std::max(v, limits_[i]->first);
      v = std::min(v, limits_[i]->second);
    }
    out.indices.push_back(map_[i]);
    out.values.push_back(v);
  }
  return out;
}

std::optional<std::vector<float>> RemoteDrive::velocityCommand(double at) {
  std::lock_guard guard(lock_);
  if (space_ != ActionSpace::velocityCommand) return std::nullopt;
  auto row = player_.target(at);
  // Needs at least three values; further ones are cut off.
  if (!row || row->size() <= 2) return std::nullopt;
  row->resize(3);
  return row;
}

void RemoteDrive::configure(const std::vector<std::string>& policyJointNames,
                            const std::string& actionSpaceText, const RemotePolicyHooks& hooks) {
  const std::vector<std::string> names = hooks.jointNames ? hooks.jointNames() : std::vector<std::string>{};
  const std::vector<int> indices = hooks.qIndex ? hooks.qIndex() : std::vector<int>{};
  const auto bounds = hooks.jointLimits ? hooks.jointLimits()
                                        : std::vector<std::optional<std::pair<float, float>>>{};
  // If the policy names no joints, the robot's own order is used and column i belongs to joint i.
  const std::vector<std::string>& columns = policyJointNames.empty() ? names : policyJointNames;
  std::vector<int> map;
  std::vector<std::optional<std::pair<float, float>>> limits;
  for (const std::string& column : columns) {
    const QString wanted = QString::fromStdString(column);
    auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return QString::fromStdString(n).compare(wanted, Qt::CaseInsensitive) == 0;
    });
    const auto j = static_cast<std::size_t>(found - names.begin());
    if (found != names.end() && j < indices.size()) {
      map.push_back(indices[j]);
      limits.push_back(j < bounds.size() ? bounds[j] : std::nullopt);
    } else {
      // The placeholder keeps later columns aligned with the row: if the second of three is
      // unknown, the third still reads value 2.
      map.push_back(-1);
      limits.push_back(std::nullopt);
    }
  }
  const std::vector<float> q = hooks.currentQ ? hooks.currentQ() : std::vector<float>{};
  std::vector<float> base;
  for (int index : map) {
    base.push_back(index >= 0 && index < static_cast<int>(q.size()) ? q[index] : 0.0f);
  }
  const std::string text = actionSpaceText == "joint_positions" ? "joint_targets" : actionSpaceText;
  ActionSpace space = actionSpace(text).value_or(ActionSpace::jointTargets);
  // Velocities are stored as targets because integrateVelocities() yields positions; such rows
  // must pass through it before they are played.
  if (space == ActionSpace::jointVelocities) space = ActionSpace::jointTargets;
  {
    std::lock_guard guard(lock_);
    space_ = space;
    map_ = std::move(map);
    deltaBase_ = std::move(base);
    limits_ = std::move(limits);
    hasChunk_ = false;
  }
  player_.clear();
}

// Sums velocities into positions, starting from the current pose: from 1.0, two rows of 0.5 at 10
// Hz give 1.05 and 1.10. A column missing from a short row keeps its last sum.
Rows RemoteDrive::integrateVelocities(const Rows& rows, double hz, const RemotePolicyHooks& hooks) {
  const std::vector<float> q = hooks.currentQ ? hooks.currentQ() : std::vector<float>{};
  std::vector<int> map;
  {
    std::lock_guard guard(lock_);
    map = map_;
  }
  std::vector<float> base;
  for (int index : map) {
    base.push_back(index >= 0 && index < static_cast<int>(q.size()) ? q[index] : 0.0f);
  }
  // Uses the same 0.1 Hz floor as play(), so the step length matches the playback rate.
  const auto dt = static_cast<float>(1.0 / std::max(hz, 0.1));
  Rows out;
  for (const auto& row : rows) {
    for (std::size_t d = 0; d < base.size() && d < row.size(); ++d) base[d] += row[d] * dt;
    out.push_back(base);
  }
  return out;
}

void RemoteDrive::setHasChunk() {
  std::lock_guard guard(lock_);
  hasChunk_ = true;
}

bool RemoteDrive::hasChunk() {
  std::lock_guard guard(lock_);
  return hasChunk_;
}

ActionSpace RemoteDrive::space() {
  std::lock_guard guard(lock_);
  return space_;
}

// Compares the policy's n values per step with the robot's m joints and returns nullopt if they
// agree. With 8 and 7, the note says that values 1–7 drive the joints.
std::optional<std::string> jointCountNote(std::size_t n, std::size_t m) {
  if (n == m) return std::nullopt;
  const std::string sn = std::to_string(n);
  const std::string sm = std::to_string(m);
  if (n > m) {
    return "The policy sends " + sn + " values per step, the robot has " + sm +
           " joints: values 1\u2013" + sm + " drive the joints, the rest are unused.";
  }
  return "The policy sends " + sn + " values per step, the robot has " + sm +
         " joints: they drive joints 1\u2013" + sn + ", the others hold.";
}

}  // namespace yarvel::app::remote_policy
