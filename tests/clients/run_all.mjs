// Runs each request of a JSON list through `run` and prints the list of
// results as JSON. `describeError(e)` turns an error answer of the server into
// a result ({ error: ... }); it returns null for any other failure, which ends
// the script with a non-zero status. With `together` every request is sent
// at once (the results keep the list's order); otherwise one after another.
export async function runAll(requestsText, run, describeError, together = false) {
  const settle = async (request) => {
    try {
      return await run(request);
    } catch (e) {
      const error = describeError(e);
      if (error === null) throw e;
      return { error };
    }
  };
  const requests = JSON.parse(requestsText);
  const results = [];
  if (together) results.push(...(await Promise.all(requests.map(settle))));
  else for (const request of requests) results.push(await settle(request));
  process.stdout.write(JSON.stringify(results));
}
