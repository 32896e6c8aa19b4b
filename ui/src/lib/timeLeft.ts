// The time a running job has left, from the rate its progress moved at: recent movement and the
// whole run's average together, smoothed so the figure counts down between reports instead of
// jumping, and none until the bar has moved enough to say anything.

export interface TimeLeftState {
  /** (seconds since the start, fraction) of the recent reports. */
  samples: readonly (readonly [number, number])[];
  fraction: number;
  moves: number;
  /** Seconds left as of `estimateAt`; null while there is no basis. */
  estimate: number | null;
  estimateAt: number;
}

// Movement in the last this many seconds (or this share of the run, when longer) is "recent".
const kWindowSeconds = 10;
const kWindowShare = 0.3;
// No figure before the bar moved twice, a second went by and a hundredth was done.
const kMovesForBasis = 2;
const kSecondsForBasis = 1;
const kFractionForBasis = 0.01;
// How far one report moves the figure toward what it alone would say: less when that is more.
const kFollowDown = 0.35;
const kFollowUp = 0.15;

export function startTimeLeft(): TimeLeftState {
  return { samples: [], fraction: 0, moves: 0, estimate: null, estimateAt: 0 };
}

/** The state after the fraction `fraction` was reported `seconds` after the start. */
export function observeProgress(state: TimeLeftState, seconds: number, fraction: number): TimeLeftState {
  const f = Math.min(1, Math.max(0, fraction));
  if (f <= state.fraction || seconds <= 0) return state;
  const window = Math.max(kWindowSeconds, kWindowShare * seconds);
  const samples = [...state.samples, [seconds, f] as const];
  while (samples.length > 2 && samples[0][0] < seconds - window) samples.shift();
  const next: TimeLeftState = { ...state, samples, fraction: f, moves: state.moves + 1 };
  if (next.moves < kMovesForBasis || seconds < kSecondsForBasis || f < kFractionForBasis) return next;

  const overall = f / seconds;
  const [t0, f0] = samples[0];
  const recent = seconds > t0 ? (f - f0) / (seconds - t0) : overall;
  const rate = (overall + Math.max(recent, 0)) / 2;
  if (rate <= 0) return next;
  const raw = (1 - f) / rate;
  if (state.estimate === null) return { ...next, estimate: raw, estimateAt: seconds };
  const counted = Math.max(0, state.estimate - (seconds - state.estimateAt));
  const follow = raw > counted ? kFollowUp : kFollowDown;
  return { ...next, estimate: counted + follow * (raw - counted), estimateAt: seconds };
}

/** Seconds left at `seconds`; null while there is no basis. A second is the least it says. */
export function secondsLeft(state: TimeLeftState | undefined, seconds: number): number | null {
  if (!state || state.estimate === null) return null;
  return Math.max(1, state.estimate - (seconds - state.estimateAt));
}
