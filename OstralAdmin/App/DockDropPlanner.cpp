/*
 * Hands the dropped URLs to a GIO task that runs `DockDrop::plan` on a worker thread, then awaits
 * the task's result on the main loop. The vector and the plan each belong to the task through a
 * destroy notify until they are taken back.
 */
#include <OstralAdmin/App/DockDropPlanner.h>
#include <Support/Awaitables.h>
#include <Support/GObjectPtr.h>

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace ostral {

support::Task<DockDrop::Plan> planDroppedFiles(std::vector<DockDrop::Url> urls) {
    // Held by a unique pointer until the task takes it, so the vector is freed even if the start
    // function never runs.
    auto input = std::make_unique<std::vector<DockDrop::Url>>(std::move(urls));
    support::GObjectPtr<GAsyncResult> result = co_await support::gioAsync(
        [&input](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
            GTask* task = g_task_new(nullptr, cancellable, callback, userData);
            g_task_set_task_data(task, input.release(), [](gpointer data) {
                delete static_cast<std::vector<DockDrop::Url>*>(data);
            });
            g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
                const auto& dropped = *static_cast<std::vector<DockDrop::Url>*>(data);
                auto* plan = new DockDrop::Plan(DockDrop::plan(dropped));
                g_task_return_pointer(running, plan, [](gpointer value) {
                    delete static_cast<DockDrop::Plan*>(value);
                });
            });
            // `g_task_run_in_thread` holds its own reference until the thread ends, so dropping
            // this one does not end the task early.
            g_object_unref(task);
        });
    // Propagating moves the plan out of the task; a null result gives an empty plan.
    std::unique_ptr<DockDrop::Plan> plan(
        static_cast<DockDrop::Plan*>(g_task_propagate_pointer(G_TASK(result.get()), nullptr)));
    co_return plan ? std::move(*plan) : DockDrop::Plan{};
}

} // namespace ostral
