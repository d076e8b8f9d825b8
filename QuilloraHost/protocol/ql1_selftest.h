#pragma once
// The launch check of the QL1 channel against known answers computed by a second implementation
// (scripts/gen_ql1_vectors.py writes resources/vectors.json). Its only effect is one verdict line in the
// host log; the host runs the same whatever the outcome.
#include <QString>
#include <QStringList>

namespace QL1SelfTest {

struct Outcome {
  bool passed = false;
  QString verdict;       // the log line
  QStringList failures;  // names of the failed checks, in the order they ran
};

// Runs every check on the vectors file at `path` without logging.
Outcome evaluate(const QString& path);

// resources/vectors.json beside the executable, else the installed ../share/quillora-host/vectors.json.
QString vectorsPath();

// Evaluates the vectors and writes the verdict to the host log; true when every check passed.
bool run(const QString& path);
bool run();

}  // namespace QL1SelfTest
