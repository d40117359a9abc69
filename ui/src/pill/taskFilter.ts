/** Drops events of tasks older than the newest one seen; events without a task always pass. */
export function createTaskFilter() {
  let latest = -1;
  return (taskId: number | null | undefined): boolean => {
    if (taskId === null || taskId === undefined) return true;
    if (taskId < latest) return false;
    latest = taskId;
    return true;
  };
}
