// A polish plan as the AI service answers it and the viewer turns it into
// the Director drawer's checklist, from any bytes, and the ticked steps
// applied to a project.
//
// Invariants: at most the step bound comes back; the count of timed steps
// is the one reported; a timed step is ticked, adds a banner, starts inside
// the recording and ends after its start, at most three seconds later and
// never past the end; an untimed one is unticked; every text is within its
// bound and a banner's is never empty; with no known length nothing is
// timed. Applying the ticked steps adds exactly one
// banner per step, each within the recording.
//
// Input: a byte choosing the recording's length (including none, NaN and
// infinity), then the answer's text.

#include "fuzz/support/FuzzSupport.h"
#include "gui/SessionViewer.h"
#include "recording/edit/EditApplier.h"
#include "recording/edit/SmartProject.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

double lengthFor(uint8_t choice)
{
    switch (choice % 8) {
    case 0:
        return 0.0;
    case 1:
        return -5.0;
    case 2:
        return std::numeric_limits<double>::quiet_NaN();
    case 3:
        return std::numeric_limits<double>::infinity();
    case 4:
        return 0.5;
    default:
        return double(choice) * 7.3; // up to about half an hour
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const double duration = lengthFor(in.u8());
    const QJsonObject plan = QJsonDocument::fromJson(in.rest()).object();

    int timed = -1;
    const QList<PolishStep> steps = SessionViewer::polishStepsFromPlan(plan, duration, &timed);
    FUZZ_CHECK(steps.size() <= SessionViewer::kMaxPolishSteps);
    const bool known = std::isfinite(duration) && duration > 0;
    int counted = 0;
    std::vector<EditOp> ops;
    for (const PolishStep &step : steps) {
        FUZZ_CHECK(!step.label.isEmpty());
        FUZZ_CHECK(step.checked == step.timed);
        if (!step.timed) {
            FUZZ_CHECK(step.label.size() <= 120);
            continue;
        }
        ++counted;
        FUZZ_CHECK(known);
        FUZZ_CHECK(step.op.target == QLatin1String("text.add"));
        FUZZ_CHECK(!step.op.str.isEmpty() && step.op.str.size() <= 80);
        FUZZ_CHECK(std::isfinite(step.op.atSec) && step.op.atSec >= 0 && step.op.atSec < duration);
        FUZZ_CHECK(step.op.endSec > step.op.atSec && step.op.endSec <= duration);
        FUZZ_CHECK(step.op.endSec - step.op.atSec <= 3.0 + 1e-9); // t + 3 - t rounds
        ops.push_back(step.op);
    }
    FUZZ_CHECK(counted == timed);
    // The same answer reads the same.
    int again = -1;
    FUZZ_CHECK(SessionViewer::polishStepsFromPlan(plan, duration, &again).size() == steps.size() && again == timed);

    if (ops.empty())
        return 0;
    SmartProject project;
    project.smartCapture = true;
    project.duration = duration;
    applyEditOps(project, ops, -1);
    FUZZ_CHECK(project.captions.size() == qsizetype(ops.size()));
    for (const CaptionItem &caption : project.captions) {
        FUZZ_CHECK(caption.tStart >= 0 && caption.tStart < caption.tEnd && caption.tEnd <= duration);
        FUZZ_CHECK(!caption.text.isEmpty());
    }
    return 0;
}
