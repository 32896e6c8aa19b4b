// The time a running job has left. The back end's fraction already weighs each stage by the
// plan's sizes; what the page adds is how fast that fraction moves. Stages run at rates of
// their own (a warp is slower per percent than packing), so the running stage's measured rate
// counts for more the longer it has run, the whole run's rate for the rest. The figure is
// smoothed so it counts down between reports instead of jumping, and there is none until the
// bar has moved enough to say anything.

export interface TimeLeftState {
  /** (seconds since the start, fraction) of the recent reports of the running stage. */
  samples: readonly (readonly [number, number])[];
  fraction: number;
  moves: number;
  /** The stage the last report named, and where it began: (seconds, fraction). */
  stage: string | null;
  stageStart: readonly [number, number];
  /** When the bar last moved or a stage began: a stage a report names first began by then. */
  lastSeen: number;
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
// A stage that has run this long counts as much as the whole run; its share never passes the cap.
const kStageSettleSeconds = 4;
const kStageShareCap = 0.85;
// How far a report moves the figure toward what it alone would say: a figure that falls, this
// share at each report; one that grows, this share for each second since the last, so a slow
// stage that reports seldom is followed as soon in time as a fast one.
const kFollowDown = 0.35;
const kFollowUp = 0.15;

export function startTimeLeft(): TimeLeftState {
  return {
    samples: [],
    fraction: 0,
    moves: 0,
    stage: null,
    stageStart: [0, 0],
    lastSeen: 0,
    estimate: null,
    estimateAt: 0,
  };
}

/** The fraction's rate per second from the first to the last of `samples`; null over no time. */
function rateOf(samples: readonly (readonly [number, number])[]): number | null {
  if (samples.length < 2) return null;
  const [t0, f0] = samples[0];
  const [t1, f1] = samples[samples.length - 1];
  return t1 > t0 ? Math.max(0, (f1 - f0) / (t1 - t0)) : null;
}

/**
 * The state after a report of `fraction` in `stage`, `seconds` after the start. A report that
 * names another stage starts that stage's measuring at the report before it, even when the bar
 * did not move.
 */
export function observeProgress(
  state: TimeLeftState,
  seconds: number,
  fraction: number,
  stage?: string,
): TimeLeftState {
  const f = Math.min(1, Math.max(0, fraction));
  if (seconds <= 0) return state;
  let base = state;
  if (stage !== undefined && stage !== state.stage) {
    const start = [state.lastSeen, state.fraction] as const;
    base = { ...state, stage, stageStart: start, samples: [start], lastSeen: Math.max(state.lastSeen, seconds) };
  }
  // A bar that stands or steps back says nothing about the rate.
  if (f <= base.fraction) return base;
  const window = Math.max(kWindowSeconds, kWindowShare * seconds);
  const samples = [...base.samples, [seconds, f] as const];
  while (samples.length > 2 && samples[0][0] < seconds - window) samples.shift();
  const next: TimeLeftState = { ...base, samples, fraction: f, moves: base.moves + 1, lastSeen: seconds };
  if (next.moves < kMovesForBasis || seconds < kSecondsForBasis || f < kFractionForBasis) return next;

  const overall = f / seconds;
  const recent = rateOf(samples);
  const stageSeconds = seconds - next.stageStart[0];
  const share = recent === null ? 0 : Math.min(kStageShareCap, stageSeconds / (stageSeconds + kStageSettleSeconds));
  const rate = share * (recent ?? 0) + (1 - share) * overall;
  if (rate <= 0) return next;
  const raw = (1 - f) / rate;
  if (state.estimate === null) return { ...next, estimate: raw, estimateAt: seconds };
  const counted = Math.max(0, state.estimate - (seconds - state.estimateAt));
  const follow = raw > counted ? 1 - (1 - kFollowUp) ** (seconds - state.estimateAt) : kFollowDown;
  return { ...next, estimate: counted + follow * (raw - counted), estimateAt: seconds };
}

/** Seconds left at `seconds`; null while there is no basis. A second is the least it says. */
export function secondsLeft(state: TimeLeftState | undefined, seconds: number): number | null {
  if (!state || state.estimate === null) return null;
  return Math.max(1, state.estimate - (seconds - state.estimateAt));
}
