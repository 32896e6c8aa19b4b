import { isNativeShell } from '../bridge';
import { dirOf, lastPathPart } from '../lib/format';
import { useQueue } from '../store/queue';

export function OutputLocation() {
  const outputDir = useQueue((s) => s.outputDir);
  const running = useQueue((s) => s.running);
  const setGlobalOutputDir = useQueue((s) => s.setGlobalOutputDir);
  const firstInputDir = useQueue((s) => dirOf(s.jobs.find((j) => j.filePath !== '')?.filePath ?? ''));

  const change = async () => {
    try {
      const { openDialog, dialogPaths } = await import('../native/dialog');
      const [folder] = dialogPaths(
        await openDialog({
          directory: true,
          multiple: false,
          filters: [],
          title: 'Choose output folder',
          // Where the outputs go now, not the dialog's recent places.
          defaultPath: outputDir ?? (firstInputDir || null),
        }),
      );
      if (folder) setGlobalOutputDir(folder);
    } catch (err) {
      console.error('folder dialog failed:', err);
    }
  };

  return (
    <div className="output-loc">
      <span className="ol-label">Save to:</span>
      {outputDir !== null ? (
        <span className="ol-path" title={outputDir}>
          {lastPathPart(outputDir)}
        </span>
      ) : (
        <span className="muted">same folder as input</span>
      )}
      {isNativeShell() && (
        <button type="button" className="btn btn-sm" disabled={running} onClick={() => void change()}>
          Change…
        </button>
      )}
      {outputDir !== null && (
        <button
          type="button"
          className="btn btn-sm btn-ghost"
          title="Save next to each input file"
          disabled={running}
          onClick={() => setGlobalOutputDir(null)}
        >
          Reset
        </button>
      )}
    </div>
  );
}
