import { describe, expect, it } from 'vitest';
import { mockStagePlan } from '../src/backend/mock';
import { observeProgress, secondsLeft, startTimeLeft, type TimeLeftState } from '../src/lib/timeLeft';

function fed(reports: [number, number][]): TimeLeftState {
  return reports.reduce((state, [seconds, fraction]) => observeProgress(state, seconds, fraction), startTimeLeft());
}

describe('time left', () => {
  it.each<[string, [number, number][], boolean]>([
    ['nothing reported', [], false],
    ['one move is no rate', [[2, 0.2]], false],
    ['under a second is no rate', [[0.3, 0.1], [0.8, 0.2]], false],
    ['under a hundredth is no rate', [[2, 0.002], [4, 0.004]], false],
    ['two moves over seconds', [[2, 0.1], [4, 0.2]], true],
  ])('%s: a figure %s', (_name, reports, said) => {
    expect(secondsLeft(fed(reports), 5) !== null).toBe(said);
  });

  // The sequence the page once showed stuck ("0:15 elapsed · about 0:11 left", then "0:23
  // elapsed · about 0:11 left"): reports every two seconds at a steady pace with some jitter.
  it('falls at every report and between them while a steady run goes', () => {
    let state = startTimeLeft();
    let before: number | null = null;
    for (let i = 1; i <= 24; i += 1) {
      const seconds = 2 * i;
      const between = secondsLeft(state, seconds - 1);
      state = observeProgress(state, seconds, Math.min(1, seconds / 50 + (i % 3 === 0 ? 0.01 : 0)));
      const now = secondsLeft(state, seconds);
      if (now === null) {
        expect(before).toBeNull();
        continue;
      }
      if (before !== null) {
        expect(now).toBeLessThan(before);
        expect(between).not.toBeNull();
        expect(between!).toBeLessThan(before);
      }
      before = now;
    }
    expect(before).not.toBeNull();
    expect(Math.abs(before! - 2)).toBeLessThan(2);
  });

  it('a bar that steps back says nothing new; only the clock moves the figure', () => {
    const state = fed([
      [1, 0.1],
      [2, 0.2],
    ]);
    const left = secondsLeft(state, 2)!;
    expect(observeProgress(state, 3, 0.15)).toBe(state);
    expect(secondsLeft(state, 3)).toBeCloseTo(left - 1);
  });

  it('follows a slower stage without leaping', () => {
    const reports: [number, number][] = [];
    for (let i = 1; i <= 5; i += 1) reports.push([i, 0.08 * i]);
    for (let i = 1; i <= 30; i += 1) reports.push([5 + i, 0.4 + 0.02 * i]);
    let state = startTimeLeft();
    let before: number | null = null;
    for (const [seconds, fraction] of reports) {
      state = observeProgress(state, seconds, fraction);
      const now = secondsLeft(state, seconds);
      if (now !== null && before !== null) expect(now - before).toBeLessThan(4);
      before = now ?? before;
    }
  });

  // A run as the back end reports it: each stage's share of the bar from the plan, each stage
  // at its own pace, ten reports a stage.
  function stagedRun(stages: { label: string; weight: number; ms: number }[]): [number, number, string][] {
    const total = stages.reduce((sum, st) => sum + st.weight, 0);
    const reports: [number, number, string][] = [];
    let [seconds, done] = [0, 0];
    for (const st of stages) {
      for (let step = 1; step <= 10; step += 1) {
        seconds += st.ms / 10_000;
        reports.push([seconds, (done + (st.weight * step) / 10) / total, st.label]);
      }
      done += st.weight;
    }
    return reports;
  }

  it.each([
    ['a raster to PMTiles', mockStagePlan('geotiff', 'pmtiles')],
    ['a raster to COG', mockStagePlan('geotiff', 'cog')],
  ])('falls at every report of %s, stage after stage, and ends near the truth', (_name, plan) => {
    const stages = plan.map((st) => ({ ...st, ms: st.ms * 10 }));
    const reports = stagedRun(stages);
    const end = reports[reports.length - 1][0];
    let state = startTimeLeft();
    let before: number | null = null;
    const errors: number[] = [];
    for (const [seconds, fraction, stage] of reports.slice(0, -1)) {
      state = observeProgress(state, seconds, fraction, stage);
      const now = secondsLeft(state, seconds);
      if (now === null) continue;
      if (before !== null) expect(now).toBeLessThan(before);
      before = now;
      errors.push(Math.abs(now - (end - seconds)) / (end - seconds));
    }
    expect(errors.length).toBeGreaterThan(reports.length - 5);
    // The last third of the run: within a third of the time it really had left.
    for (const e of errors.slice(-Math.floor(errors.length / 3))) expect(e).toBeLessThan(0.34);
  });

  it("follows the running stage's own pace: a slow stage after a fast one", () => {
    // Half the bar in 5 s, the other half in 45 s.
    const reports = stagedRun([
      { label: 'Reading & validating', weight: 1, ms: 5000 },
      { label: 'Rendering tile pyramid', weight: 1, ms: 45_000 },
    ]);
    const shown = (named: boolean) => {
      let state = startTimeLeft();
      return reports.map(([t, f, stage]) => {
        state = observeProgress(state, t, f, named ? stage : undefined);
        return secondsLeft(state, t)!;
      });
    };
    const [byStage, byRun] = [shown(true), shown(false)];
    // The slow stage's first reports: the figure grows toward the truth, and faster when the
    // page knows a new stage began than from the run's recent reports alone.
    for (const i of [10, 11, 12]) {
      const truth = 50 - reports[i][0];
      expect(byStage[i]).toBeGreaterThan(byStage[i - 1]);
      expect(truth - byStage[i]).toBeLessThan(truth - byRun[i]);
    }
  });

  it('a report naming a new stage starts its measuring even when the bar stands', () => {
    const state = observeProgress(fed([[1, 0.1], [2, 0.2]]), 3, 0.2, 'Packing PMTiles');
    expect(state.stage).toBe('Packing PMTiles');
    expect(state.stageStart).toEqual([2, 0.2]);
    expect(state.estimate).toBe(fed([[1, 0.1], [2, 0.2]]).estimate);
  });
});
