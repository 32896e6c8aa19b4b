// Loaded on demand, in the program's window only: the window's file-drop notifications.
import { bridge, type BridgeEvent, type Unlisten } from '../bridge';

export interface DragDropPayload {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths?: string[];
}

export function onDragDrop(handler: (event: BridgeEvent<DragDropPayload>) => void): Promise<Unlisten> {
  return bridge.listen<DragDropPayload>('drag-drop', handler);
}
