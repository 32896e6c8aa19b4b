// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../src/components/App';
import { createJobIdMaker } from '../src/lib/files';
import { createQueueStore, QueueStoreContext } from '../src/store/queue';

afterEach(cleanup);

function renderApp(resumed: number) {
  const store = createQueueStore({ makeJobId: createJobIdMaker() });
  store.setState({ resumed });
  render(
    <QueueStoreContext.Provider value={store}>
      <App />
    </QueueStoreContext.Provider>,
  );
  return store;
}

const notice = () => screen.queryAllByRole('status').find((n) => n.textContent?.includes('reloaded its page')) ?? null;

describe('the notice of a page loaded again', () => {
  it.each([
    [1, 'The window reloaded its page. The conversion of this session is shown as it went on.✕'],
    [3, 'The window reloaded its page. The 3 conversions of this session are shown as they went on.✕'],
  ])('names %d conversions and goes when dismissed', (count, text) => {
    const store = renderApp(count);
    expect(notice()?.textContent).toBe(text);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(notice()).toBeNull();
    expect(store.getState().resumed).toBe(0);
  });

  it('is not shown on a first load', () => {
    renderApp(0);
    expect(notice()).toBeNull();
  });
});
