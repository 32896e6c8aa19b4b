// A cancelled conversion fails with this error; callers look at its type and name only.

export function cancellationError(): DOMException {
  return new DOMException('cancelled', 'AbortError');
}

export function isCancellation(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

/** The failure value of a conversion stopped by `cancel_file`: exactly the string "cancelled". */
export function isCancelledFailure(value: unknown): boolean {
  return value === 'cancelled';
}
