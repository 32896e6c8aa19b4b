import { describe, expect, it } from 'vitest';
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
});
