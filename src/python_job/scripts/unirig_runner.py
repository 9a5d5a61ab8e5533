"""UniRig: a skeleton and skin weights for a mesh.

Reads "mesh.bin", writes "rig.bin" (same frame, same vertices in the same order as the mesh).
The model's code is the "unirig" package under the model folder's "src"; its weights are
"weights/skeleton.safetensors" and "weights/skin.safetensors".
"""
import struct

import quillmoor_job as job

STAGES = 6
CODE = "src/unirig/__init__.py"
SKELETON_WEIGHTS = "weights/skeleton.safetensors"
SKIN_WEIGHTS = "weights/skin.safetensors"
FACE_BUDGET = 50000
VOXEL_GRID = 196
BEAMS = 15
TOP_K = 5
TOP_P = 0.95
TEMPERATURE = 1.5
REPETITION_PENALTY = 3.0


def simplify(positions, faces):
    """The mesh with coincident vertices merged and at most FACE_BUDGET faces."""
    import numpy as np
    import trimesh

    mesh = trimesh.Trimesh(vertices=positions, faces=faces, process=False)
    mesh.merge_vertices()
    mesh.update_faces(mesh.nondegenerate_faces())
    mesh.remove_unreferenced_vertices()
    if len(mesh.faces) == 0 or mesh.area <= 0:
        raise job.JobError("bad-input", "the model has no surface to rig")
    if len(mesh.faces) > FACE_BUDGET:
        mesh = mesh.simplify_quadric_decimation(face_count=FACE_BUDGET)
    return np.asarray(mesh.vertices, dtype=np.float32), np.asarray(mesh.faces, dtype=np.int64)


def parents_first(heads, tails, parents, names):
    """Reorders joints so that every parent comes before its children; refuses a cycle."""
    count = len(parents)
    children = [[] for _ in range(count)]
    roots = []
    for j, p in enumerate(parents):
        if p < 0:
            roots.append(j)
        elif p < count:
            children[p].append(j)
        else:
            raise job.JobError("no-skeleton", "joint %d has no parent in the skeleton" % j)
    order = []
    pending = list(reversed(roots))
    while pending:
        j = pending.pop()
        order.append(j)
        pending.extend(reversed(children[j]))
    if len(order) != count:
        raise job.JobError("no-skeleton", "the skeleton's joints do not form a tree")
    place = {old: new for new, old in enumerate(order)}
    return ([heads[j] for j in order], [tails[j] for j in order],
            [-1 if parents[j] < 0 else place[parents[j]] for j in order], [names[j] for j in order], order)


def transfer_weights(original, simplified, weights):
    """Each original vertex takes the weights of its nearest simplified vertex; four largest kept."""
    import numpy as np
    from scipy.spatial import cKDTree

    _, nearest = cKDTree(simplified).query(original, k=1)
    chosen = weights[nearest]
    top = np.argsort(-chosen, axis=1, kind="stable")[:, :4]
    values = np.take_along_axis(chosen, top, axis=1).clip(min=0.0)
    if values.shape[1] < 4:
        pad = 4 - values.shape[1]
        top = np.pad(top, ((0, 0), (0, pad)))
        values = np.pad(values, ((0, 0), (0, pad)))
    totals = values.sum(axis=1, keepdims=True)
    lone = totals[:, 0] <= 0
    values = np.where(totals > 0, values / np.maximum(totals, 1e-12), 0.0)
    values[lone, 0] = 1.0
    top = np.where(values > 0, top, 0)
    return top.astype(np.uint16), values.astype(np.float32)


def rig_bytes(heads, tails, parents, joints, weights, names, vertex_count):
    import numpy as np

    out = [b"QMRIG001", struct.pack("<II", len(parents), vertex_count),
           np.asarray(heads, dtype="<f4").reshape(-1, 3).tobytes(),
           np.asarray(tails, dtype="<f4").reshape(-1, 3).tobytes(),
           np.asarray(parents, dtype="<i4").tobytes(),
           np.asarray(joints, dtype="<u2").reshape(vertex_count, 4).tobytes(),
           np.asarray(weights, dtype="<f4").reshape(vertex_count, 4).tobytes()]
    for name in names:
        data = str(name).encode("utf-8")[:65535]
        out.append(struct.pack("<H", len(data)) + data)
    return b"".join(out)


def main():
    parser = job.parser("UniRig: a skeleton and skin weights for a mesh")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    positions, faces = job.read_mesh(job.job_file(args, "mesh.bin"))
    job.need_model_files(args, CODE, SKELETON_WEIGHTS, SKIN_WEIGHTS)
    job.offline()
    simple_positions, simple_faces = simplify(positions, faces)

    job.stage(2, STAGES, "load")
    unirig = job.model_code(args, "unirig")
    device = job.pick_device(("cuda",), args.device)
    skeleton_model = unirig.load_skeleton_model(job.model_path(args, SKELETON_WEIGHTS), device)

    job.stage(3, STAGES, "skeleton")
    skeleton = unirig.generate_skeleton(skeleton_model, simple_positions, simple_faces, beams=BEAMS, top_k=TOP_K,
                                        top_p=TOP_P, temperature=TEMPERATURE,
                                        repetition_penalty=REPETITION_PENALTY)
    del skeleton_model
    job.free_gpu()
    if not skeleton or len(skeleton["parents"]) == 0:
        raise job.JobError("no-skeleton")
    if len(skeleton["parents"]) > 65536:
        raise job.JobError("bad-output", "the skeleton has more joints than a rig can name")
    heads, tails, parents, names, order = parents_first(skeleton["heads"], skeleton["tails"], skeleton["parents"],
                                                        skeleton["names"])

    job.stage(4, STAGES, "voxels")
    prior = unirig.voxel_skin_prior(simple_positions, simple_faces, skeleton, grid=VOXEL_GRID)

    job.stage(5, STAGES, "skin")
    skin_model = unirig.load_skin_model(job.model_path(args, SKIN_WEIGHTS), device)
    import numpy as np

    weights = np.asarray(unirig.predict_skin(skin_model, simple_positions, simple_faces, skeleton, prior),
                         dtype=np.float32)
    del skin_model
    job.free_gpu()
    if weights.shape != (len(simple_positions), len(order)) or not np.isfinite(weights).all():
        raise job.JobError("bad-output", "the skin weights do not fit the mesh and its skeleton")
    joints, values = transfer_weights(positions, simple_positions, weights[:, order])

    job.stage(6, STAGES, "save")
    job.write_output(args, "rig.bin", rig_bytes(heads, tails, parents, joints, values, names, len(positions)))


job.run(main)
