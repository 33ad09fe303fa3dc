// Runs each request of a JSON list through `run` and prints the list of
// results as JSON. `describeError(e)` turns an error answer of the server into
// a result ({ error: ... }); it returns null for any other failure, which ends
// the script with a non-zero status.
export async function runAll(requestsText, run, describeError) {
  const results = [];
  for (const request of JSON.parse(requestsText)) {
    try {
      results.push(await run(request));
    } catch (e) {
      const error = describeError(e);
      if (error === null) throw e;
      results.push({ error });
    }
  }
  process.stdout.write(JSON.stringify(results));
}
